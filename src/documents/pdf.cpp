/*
 * Builds the report in memory and opens the output file only once the document is complete.
 * GeneratePDF draws the title, then the logo, then moves the cursor to a fixed spot for the table,
 * whose column widths are worked out from the headers and data before its first cell is drawn.
 * Measuring and drawing share one value-to-text helper, so a column is sized for the same text it
 * will show. File and codec errors return at once, while drawing errors collect in the document
 * and surface when it is serialised.
 */
#include "documents/pdf.h"

#include <algorithm>

#include "common/file.h"
#include "documents/image.h"
#include "documents/pdf_files.h"
#include "documents/text_form.h"

namespace todo {
namespace {

constexpr double kRowHeight = 10;
constexpr double kTableTop = 45;
constexpr double kTableLeft = 10;
constexpr double kLogoLeft = 10;
constexpr double kLogoTop = 10;
constexpr double kLogoWidth = 30;

// Calls visit(j, text) with the default text form of each value of `row` that
// has a column; values beyond the last column have none and are left out.
template <typename Visit>
void forEachCellText(const std::vector<JsonValue>& row, std::size_t columns, Visit visit) {
  // One buffer serves the whole row, so visit has to use the text before it returns and must not
  // keep a reference to it.
  std::string text;
  for (std::size_t j = 0; j < std::min(row.size(), columns); ++j) {
    text.clear();
    appendTextForm(text, row[j]);
    visit(j, text);
  }
}

}  // namespace

std::vector<double> calculateColumnWidths(const std::vector<std::string>& headers,
                                          const std::vector<std::vector<JsonValue>>& data,
                                          const PdfDocument& pdf) {
  const double pageWidth = pdf.pageWidth();
  std::vector<double> columnWidths;
  columnWidths.reserve(headers.size());
  for (const std::string& header : headers) columnWidths.push_back(pdf.textWidth(header) + 10);
  for (const std::vector<JsonValue>& row : data) {
    forEachCellText(row, columnWidths.size(), [&](std::size_t j, const std::string& text) {
      columnWidths[j] = std::max(columnWidths[j], pdf.textWidth(text) + 10);
    });
  }
  double totalWidth = 0;
  for (double width : columnWidths) totalWidth += width;
  if (totalWidth > pageWidth) {
    // Scaling keeps the proportions: widths of 300 and 120 add up to 420, so the factor is about
    // 0.5 and they become about 150 and 60.
    const double scaleFactor = pageWidth / totalWidth;
    for (double& width : columnWidths) width *= scaleFactor;
  }
  return columnWidths;
}

Status addLogoToPDF(PdfDocument& pdf) { return addLogoToPDF(pdf, std::string(logoPath)); }

Status addLogoToPDF(PdfDocument& pdf, const std::string& logoSource) {
  Result<std::string> bytes = readWholeFile(logoSource);
  if (!bytes.ok()) return bytes.status();
  Result<Image> decoded = decodeImage(*bytes);
  if (!decoded.ok()) return decoded.status();
  const Image& logo = *decoded;
  Result<std::string> encoded = encodeJpeg(logo, jpgOptions.quality);
  if (!encoded.ok()) return encoded.status();
  const std::string& jpeg = *encoded;
  // The copy on disk is for whoever looks at it afterwards; the document
  // embeds the bytes held here, so a concurrent report replacing the copy
  // cannot slip its logo into this one.
  if (Status s = replaceFileAtomically(std::string(logoJPEGPath), jpeg); !s.ok()) return s;
  // The height follows from the fixed width, so a 600 x 200 picture is drawn 30 wide and 10 high.
  // Multiplying by the double first keeps the division from being an integer one.
  const double height = kLogoWidth * logo.height / logo.width;
  pdf.image(jpeg, kLogoLeft, kLogoTop, kLogoWidth, height);
  return Status::Ok();
}

Status GeneratePDF(const std::vector<std::string>& headers,
                   const std::vector<std::vector<JsonValue>>& data, const std::string& filename) {
  return GeneratePDF(headers, data, filename, std::string(logoPath));
}

Status GeneratePDF(const std::vector<std::string>& headers,
                   const std::vector<std::vector<JsonValue>>& data, const std::string& filename,
                   const std::string& logoSource) {
  PdfDocument pdf;
  // Width 0 stretches the cell to the right margin, which centres the title between the margins.
  pdf.cell(0, kRowHeight, "List of Tasks", false, PdfDocument::Align::kCenter);
  if (Status s = addLogoToPDF(pdf, logoSource); !s.ok()) return s;

  // setY also puts x back at the left margin, so setX has to come after it.
  pdf.setY(kTableTop);
  pdf.setX(kTableLeft);
  const std::vector<double> columnWidths = calculateColumnWidths(headers, data, pdf);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    pdf.cell(columnWidths[i], kRowHeight, headers[i], true, PdfDocument::Align::kCenter);
  }
  pdf.newLine();

  for (const std::vector<JsonValue>& row : data) {
    forEachCellText(row, columnWidths.size(), [&](std::size_t j, const std::string& text) {
      pdf.cell(columnWidths[j], kRowHeight, text, true, PdfDocument::Align::kLeft);
    });
    // A row without values draws nothing but still moves the cursor down, leaving a gap in the
    // table.
    pdf.newLine();
  }

  // A drawing failure recorded earlier comes back here, before the output file is begun.
  Result<std::string> bytes = pdf.serialize();
  if (!bytes.ok()) return bytes.status();
  Result<FileReplacement> file = FileReplacement::begin(filename);
  if (!file.ok()) return file.status();
  if (Status written = file->write(*bytes); !written.ok()) return written;
  return file->commit();
}

}  // namespace todo
