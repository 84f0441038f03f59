// PdfDocument: the report's page model. An A4 portrait document measured in
// millimetres from the top-left corner, with a drawing cursor, bordered text
// cells in Helvetica-Bold 9 pt, automatic page breaks and JPEG images. The
// layout rules (widths, cells, new lines, page breaks) are ours; libharu only
// writes the file.
//
// Text is taken as UTF-8 and shown in the font's Windows-1252 (WinAnsi)
// encoding: characters that code page has are converted to it, any other
// character (and any byte that is not valid UTF-8) shows as "?". Text ends
// at its first NUL byte. ASCII is shown and measured byte for byte.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace todo {

// A4 portrait: 595.28 x 841.89 pt.
inline constexpr double kPointsPerMm = 72.0 / 25.4;
inline constexpr double kPdfPageWidth = 595.28 / kPointsPerMm;   // 210.0015556 mm
inline constexpr double kPdfPageHeight = 841.89 / kPointsPerMm;  // 297.0000833 mm
inline constexpr double kPdfMargin = 28.35 / kPointsPerMm;       // 10.00125 mm
inline constexpr double kPdfCellMargin = kPdfMargin / 10;        // 1.000125 mm
inline constexpr double kPdfFontSize = 9 / kPointsPerMm;         // 3.175 mm
// A cell whose bottom would lie below this starts a new page.
inline constexpr double kPdfPageBreak = kPdfPageHeight - 2 * kPdfMargin;  // 276.9975833 mm

// Width of `text` in the report font, in millimetres: Adobe's Helvetica-Bold
// widths for Windows-1252 over the converted text up to its first NUL.
double pdfTextWidth(std::string_view text);

// Converts UTF-8 to the single-byte WinAnsi encoding as described above.
std::string toWinAnsi(std::string_view utf8);

class PdfDocument {
 public:
  enum class Align { kLeft, kCenter };

  // A document with its first page added, the cursor at the top-left margin
  // and the font selected. If the library cannot even start, failure() says
  // so and every drawing call does nothing.
  PdfDocument();
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  double x() const { return x_; }
  double y() const { return y_; }
  void setX(double x) { x_ = x; }
  // Also moves x back to the left margin.
  void setY(double y);
  int pageCount() const { return pages_; }
  double pageWidth() const { return kPdfPageWidth; }
  // Width of `text` in the document's font (mm); see pdfTextWidth.
  double textWidth(std::string_view text) const { return pdfTextWidth(text); }

  // Draws a cell of width w (0: up to the right margin) and height h at the
  // cursor, first breaking the page when its bottom would pass the break
  // line. The text sits on one line, neither wrapped nor clipped; the cursor
  // then moves right by w.
  void cell(double w, double h, std::string_view text, bool border, Align align);
  // Cursor to the left margin, down by the last cell's height.
  void newLine();

  // Places a JPEG file's bytes, embedded unchanged, with its top-left corner
  // at (x, y), w wide and h high. A failure is recorded, not returned.
  void image(std::string_view jpeg, double x, double y, double w, double h);

  // The first failure recorded while building; Ok when there was none.
  Status failure() const;

  // The serialised document, or the first recorded failure instead.
  Result<std::string> serialize();

  // The library state, defined where the library is used.
  struct Impl;

 private:
  void addPage();

  std::unique_ptr<Impl> impl_;
  double x_ = kPdfMargin;
  double y_ = kPdfMargin;
  double lastHeight_ = 0;
  int pages_ = 0;
};

}  // namespace todo
