// The PDF report: a posted table written as an A4 document headed by the
// title "List of Tasks" and the logo from ./uploads/logo.jpeg, followed by a
// bordered table (header row, then one row per data row, continued on further
// pages as needed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.h"
#include "common/status.h"
#include "documents/pdf_document.h"

namespace todo {

// Where the logo is read from, and the JPEG copy of it left in the working
// directory after each report.
inline constexpr std::string_view logoPath = "./uploads/logo.jpeg";
inline constexpr std::string_view logoJPEGPath = "temp_logo.jpg";

// The logo copy's encoding: baseline JPEG at this quality.
struct JpegOptions {
  int quality;
};
inline constexpr JpegOptions jpgOptions{75};

// Builds the report and writes it at `filename` (created or truncated; the
// directory must exist and is never created). Nothing is written when the
// logo or the document fails. Failure texts: the logo's ("open
// ./uploads/logo.jpeg: ...", "image: unknown format", a decoder's message,
// "open temp_logo.jpg: ..."), the document's, or "open FILENAME: ..." and the
// like for the output file.
//
// Each cell shows the value's default text form. A row's values beyond the
// number of headers have no column and are left out (so with no headers the
// data rows draw nothing and only the title and logo remain).
Status GeneratePDF(const std::vector<std::string>& headers,
                   const std::vector<std::vector<JsonValue>>& data, const std::string& filename);

// As above with the logo read from `logoSource` instead of logoPath.
Status GeneratePDF(const std::vector<std::string>& headers,
                   const std::vector<std::vector<JsonValue>>& data, const std::string& filename,
                   const std::string& logoSource);

// One width per header (mm): the widest of the header and the column's values
// in their default text form, plus 10. When they add up to more than the
// page's full width (210.0015556 mm) all are scaled to add up to exactly that.
std::vector<double> calculateColumnWidths(const std::vector<std::string>& headers,
                                          const std::vector<std::vector<JsonValue>>& data,
                                          const PdfDocument& pdf);

// Reads and decodes the logo (JPEG, PNG or GIF by content), re-encodes it as
// JPEG with jpgOptions, leaves that copy at logoJPEGPath (replaced whole, so
// concurrent reports never read each other's copy) and places the encoded
// bytes on the current page at (10, 10) mm, 30 mm wide. The cursor does not
// move. Failures of the placement itself are recorded in the document.
Status addLogoToPDF(PdfDocument& pdf);
Status addLogoToPDF(PdfDocument& pdf, const std::string& logoSource);

}  // namespace todo
