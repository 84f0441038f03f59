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

// What a report may take while its table is decoded and its file written,
// per byte of its (decoded) body. The densest table, one-digit numbers, has
// a cell per two bytes of body, and each cell is a 40-byte value in a row
// that grows by doubling; the writers hold little beside the table.
constexpr uint64_t kReportBytesPerBodyByte = 48;
// Small reports are not counted: most are, and their memory is small.
constexpr uint64_t kUncountedReportBody = 64 * 1024;

// Takes the report's working memory from the server's budget of large
// answers before anything is decoded or written; false when the budget has
// no room now (the answer is then 503 with Retry-After, and no file is begun).
bool reserveWorkingMemory(web::Context& c, web::AnswerReservation& held) {
  const uint64_t body = c.Body().size();
  if (body <= kUncountedReportBody) return true;
  held = web::AnswerReservation(c.Budget());
  if (held.grow(body * kReportBytesPerBodyByte)) return true;
  answerOverloaded(c);
  return false;
}

}  // namespace

web::HandlerResult GenerateExcelHandler(web::Context& c) {
  web::AnswerReservation working;
  if (!reserveWorkingMemory(c, working)) return web::Done();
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
  web::AnswerReservation working;
  if (!reserveWorkingMemory(c, working)) return web::Done();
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
