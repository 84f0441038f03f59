#include "controllers/report_controller.h"

#include "api/answer.h"
#include "codec/api_request.h"
#include "common/log.h"
#include "controllers/report_paths.h"
#include "documents/pdf.h"
#include "documents/xlsx.h"

namespace todo {
namespace {

// A report that could not be written: the earlier file under its name, if
// any, is as it was, and the operator learns why in one line.
void logNotWritten(const std::optional<std::string>& path, const Status& why) {
  logLine("report " + (path ? *path : std::string("(no valid file name)")) +
          " not written: " + why.message());
}

JsonObject single(std::string_view key, std::string_view value) {
  JsonObject body;
  body.setText(key, value);
  return body;
}

}  // namespace

web::HandlerResult GenerateExcelHandler(web::Context& c) {
  APIRequest request;
  if (!decodeRequestBody(c, request).ok()) {
    return JSON(c, 400, single("error", "Error decoding JSON request body"));
  }
  std::optional<std::string> path = reportPath(request.FileName, ".xlsx");
  Status written =
      path ? GenerateExcel(request.Headers, request.Data, *path)
           : Status::Failure("invalid file name: it must name a file in generated_files");
  if (!written.ok()) {
    logNotWritten(path, written);
    return JSON(c, 500, single("error", "Error generating Excel file"));
  }
  return JSON(c, 200, single("message", "Excel file generated successfully! 🎉"));
}

web::HandlerResult GeneratePDFHandler(web::Context& c) {
  APIRequest request;
  if (Status decoded = decodeRequestBody(c, request); !decoded.ok()) {
    JsonObject body = Envelope(0, "Error decoding JSON request body");
    body.setText("error", decoded.message());
    return JSON(c, 400, body);
  }
  std::optional<std::string> path = reportPath(request.FileName, ".pdf");
  Status written =
      path ? GeneratePDF(request.Headers, request.Data, *path)
           : Status::Failure("invalid file name: it must name a file in generated_files");
  if (!written.ok()) {
    logNotWritten(path, written);
    JsonObject body = Envelope(0, "Error generating PDF file");
    body.setText("error", written.message());
    return JSON(c, 500, body);
  }
  JsonObject body = Envelope(1, "PDF file generated successfully! 🎉");
  body.setText("filename", *path);
  return JSON(c, 200, body);
}

}  // namespace todo
