/*
 * Builds an A4 PDF in memory through libharu, placing cells from a millimetre cursor that starts
 * at the top-left margin. Text is turned into single-byte WinAnsi first, and both the width sums
 * and the drawing use those bytes, so measured and shown text agree. Library failures arrive
 * through a callback that keeps the first one in Impl; from then on drawing calls skip the library
 * while the cursor and page count still move. Callers draw first and finish with serialize(),
 * which returns the file's bytes or that failure.
 */
#include "documents/pdf_document.h"

#include <hpdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/utf8.h"

namespace todo {
namespace {

// Adobe's Helvetica-Bold glyph widths (thousandths of the font size) for the
// Windows-1252 code page. Control codes take the blank's width and the codes
// the code page leaves unassigned (127, 129, 141, 143, 144, 157) the bullet's.
constexpr std::array<short, 256> kHelveticaBoldWidths = {
    278, 278, 278, 278, 278, 278,  278,  278,  278, 278,  278, 278, 278,  278, 278, 278,  //
    278, 278, 278, 278, 278, 278,  278,  278,  278, 278,  278, 278, 278,  278, 278, 278,  //
    278, 333, 474, 556, 556, 889,  722,  238,  333, 333,  389, 584, 278,  333, 278, 278,  //
    556, 556, 556, 556, 556, 556,  556,  556,  556, 556,  333, 333, 584,  584, 584, 611,  //
    975, 722, 722, 722, 722, 667,  611,  778,  722, 278,  556, 722, 611,  833, 722, 778,  //
    667, 778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 333, 278,  333, 584, 556,  //
    333, 556, 611, 556, 611, 556,  333,  611,  611, 278,  278, 556, 278,  889, 611, 611,  //
    611, 611, 389, 556, 333, 611,  556,  778,  556, 556,  500, 389, 280,  389, 584, 350,  //
    556, 350, 278, 556, 500, 1000, 556,  556,  333, 1000, 667, 333, 1000, 350, 611, 350,  //
    350, 278, 278, 500, 500, 350,  556,  1000, 333, 1000, 556, 333, 944,  350, 500, 667,  //
    278, 333, 556, 556, 556, 556,  280,  556,  333, 737,  370, 556, 584,  333, 737, 333,  //
    400, 584, 333, 333, 333, 611,  556,  278,  333, 333,  365, 556, 834,  834, 834, 611,  //
    722, 722, 722, 722, 722, 722,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,  //
    722, 722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,  //
    556, 556, 556, 556, 556, 556,  889,  556,  556, 556,  556, 556, 278,  278, 278, 278,  //
    611, 611, 611, 611, 611, 611,  611,  584,  611, 611,  611, 611, 611,  556, 611, 556,  //
};

// Windows-1252 bytes 0x80-0x9F and the characters they stand for.
struct WinAnsiExtra {
  char32_t codePoint;
  unsigned char byte;
};
// The unassigned codes 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no entry, so winAnsiByte() never
// yields them.
constexpr WinAnsiExtra kWinAnsiExtras[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

// Outside 0x80-0x9F the code page numbers its characters as Unicode does, so those pass straight
// through. U+20AC is found in the table and becomes 0x80; U+0085 is not there and becomes '?'.
char winAnsiByte(char32_t codePoint) {
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    return static_cast<char>(codePoint);
  }
  for (const WinAnsiExtra& extra : kWinAnsiExtras) {
    if (extra.codePoint == codePoint) return static_cast<char>(extra.byte);
  }
  return '?';
}

// Expects converted bytes, not UTF-8. The loop variable must be unsigned, or bytes from 0x80 up
// could index below the table. "Hi" gives 722 + 278 = 1000 units.
long widthUnits(std::string_view winAnsi) {
  long units = 0;
  for (unsigned char c : winAnsi) units += kHelveticaBoldWidths[c];
  return units;
}

// Coordinates go into the page in points, rounded as the file states them.
double roundTo(double value, double scale) { return std::round(value * scale) / scale; }
// Two decimals, for borders and text: the 10.00125 mm margin becomes 28.35 pt.
HPDF_REAL pt2(double mm) { return static_cast<HPDF_REAL>(roundTo(mm * kPointsPerMm, 100)); }
HPDF_REAL pt5(double mm) { return static_cast<HPDF_REAL>(roundTo(mm * kPointsPerMm, 100000)); }
// y measured from the top in millimetres, as points from the bottom.
double fromBottom(double y) { return kPdfPageHeight - y; }

constexpr HPDF_REAL kLineWidthPoints = 0.57f;  // 0.567 pt, as written with two decimals
// Must stay equal to kPdfFontSize, which is the same 9 pt in millimetres, or centred text would be
// measured at one size and drawn at another.
constexpr HPDF_REAL kFontSizePoints = 9;

}  // namespace

std::string toWinAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // cell() hands the result on as a C string, so bytes after a NUL would be measured but not
    // drawn.
    if (c == 0) break;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    std::size_t length = decodeUtf8(utf8, i, &codePoint);
    // Skipping just one byte lets decoding pick up again at the next valid character.
    if (length == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(winAnsiByte(codePoint));
      i += length;
    }
  }
  return out;
}

double pdfTextWidth(std::string_view text) {
  // Units are thousandths of the font size: 1000 units at 3.175 mm make 3.175 mm.
  return static_cast<double>(widthUnits(toWinAnsi(text))) * kPdfFontSize / 1000;
}

struct PdfDocument::Impl {
  HPDF_Doc doc = nullptr;
  HPDF_Page page = nullptr;
  HPDF_Font font = nullptr;
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = HPDF_OK;

  // Nothing resets error, so the first failure turns this false for the rest of the document's
  // life.
  bool usable() const { return doc != nullptr && error == HPDF_OK; }
};

namespace {

// libharu reports through this callback and then returns an error code from
// the failing call; only the first failure is kept, as the one to report.
void HPDF_STDCALL recordHpdfError(HPDF_STATUS error, HPDF_STATUS detail, void* user) {
  auto* impl = static_cast<PdfDocument::Impl*>(user);
  if (impl->error == HPDF_OK) {
    impl->error = error;
    impl->detail = detail;
  }
}

}  // namespace

PdfDocument::PdfDocument() : impl_(std::make_unique<Impl>()) {
  impl_->doc = HPDF_New(recordHpdfError, impl_.get());
  if (impl_->doc == nullptr) {
    // Set by hand so that failure() has a code to report when there is no document.
    impl_->error = HPDF_FAILD_TO_ALLOC_MEM;
    return;
  }
  HPDF_SetCompressionMode(impl_->doc, HPDF_COMP_TEXT);
  HPDF_SetInfoAttr(impl_->doc, HPDF_INFO_PRODUCER, "todo-api " TODO_VERSION);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  HPDF_Date date{};
  // struct tm counts years from 1900 and months from 0.
  date.year = local.tm_year + 1900;
  date.month = local.tm_mon + 1;
  date.day = local.tm_mday;
  date.hour = local.tm_hour;
  date.minutes = local.tm_min;
  date.seconds = std::min(local.tm_sec, 59);  // a leap second would be refused
  date.ind = ' ';                             // the date without a zone suffix
  HPDF_SetInfoDateAttr(impl_->doc, HPDF_INFO_CREATION_DATE, date);
  HPDF_SetInfoDateAttr(impl_->doc, HPDF_INFO_MOD_DATE, date);
  impl_->font = HPDF_GetFont(impl_->doc, "Helvetica-Bold", "WinAnsiEncoding");
  // Comes after HPDF_GetFont because addPage() selects the font on the page it creates.
  addPage();
}

PdfDocument::~PdfDocument() {
  // Frees the pages, font and images along with the document, while impl_, which the error
  // callback points to, is still alive.
  if (impl_->doc != nullptr) HPDF_Free(impl_->doc);
}

void PdfDocument::addPage() {
  // Counted even after a library failure, so pageCount() follows the layout rather than the
  // library.
  ++pages_;
  if (!impl_->usable()) return;
  HPDF_Page page = HPDF_AddPage(impl_->doc);
  if (page == nullptr) return;
  impl_->page = page;
  HPDF_Page_SetWidth(page, 595.28f);
  HPDF_Page_SetHeight(page, 841.89f);
  // Pen and font carry over from page to page.
  HPDF_Page_SetLineWidth(page, kLineWidthPoints);
  // A PDF page starts with default graphics state, so pen and font have to be set again on each
  // one.
  if (impl_->font != nullptr) HPDF_Page_SetFontAndSize(page, impl_->font, kFontSizePoints);
}

void PdfDocument::setY(double y) {
  x_ = kPdfMargin;
  y_ = y;
}

void PdfDocument::cell(double w, double h, std::string_view text, bool border, Align align) {
  // With the limit at 276.9976 mm, a 7 mm cell at y = 270 ends at 277 and moves to a new page.
  // Only y is reset; x stays, so a row broken midway continues in its column. A cell taller than
  // the page breaks once and is drawn anyway.
  if (y_ + h > kPdfPageBreak) {
    addPage();
    y_ = kPdfMargin;
  }
  if (w == 0) w = kPdfPageWidth - kPdfMargin - x_;
  // Read after the possible break, so drawing goes to the new page.
  HPDF_Page page = impl_->page;
  if (impl_->usable() && page != nullptr) {
    if (border) {
      // The rectangle starts at the cell's top edge; the negative height makes it extend
      // downwards, as PDF's y axis points up.
      HPDF_Page_Rectangle(page, pt2(x_), pt2(fromBottom(y_)), pt2(w), -pt2(h));
      HPDF_Page_Stroke(page);
    }
    std::string shown = toWinAnsi(text);
    if (!shown.empty()) {
      // "Hi" (3.175 mm) centred in 20 mm starts 8.4125 mm in. Text wider than the cell gives a
      // negative offset and spills equally on both sides.
      double dx = align == Align::kCenter
                      ? (w - static_cast<double>(widthUnits(shown)) * kPdfFontSize / 1000) / 2
                      : kPdfCellMargin;
      // The baseline lies 0.3 of the font size (0.9525 mm) below the cell's middle, which makes
      // the letters look vertically centred.
      double baseline = y_ + h / 2 + 0.3 * kPdfFontSize;
      HPDF_Page_BeginText(page);
      HPDF_Page_MoveTextPos(page, pt2(x_ + dx), pt2(fromBottom(baseline)));
      // libharu refuses strings beyond 65535 bytes; consecutive shows of
      // shorter pieces draw the same line.
      constexpr std::size_t kPiece = 32768;
      // One byte is one character here, so a cut never splits one: 40000 bytes go out as 32768 and
      // 7232.
      for (std::size_t at = 0; at < shown.size(); at += kPiece) {
        HPDF_Page_ShowText(page, shown.substr(at, kPiece).c_str());
      }
      HPDF_Page_EndText(page);
    }
  }
  // Cursor and height are updated whether or not anything was drawn, so the layout stays the same
  // after a failure.
  lastHeight_ = h;
  x_ += w;
}

// Before the first cell the stored height is 0, so only x moves. The page limit is not checked
// here; the next cell() does that.
void PdfDocument::newLine() {
  x_ = kPdfMargin;
  y_ += lastHeight_;
}

void PdfDocument::image(std::string_view jpeg, double x, double y, double w, double h) {
  if (!impl_->usable() || impl_->page == nullptr) return;
  HPDF_Image image =
      HPDF_LoadJpegImageFromMem(impl_->doc, reinterpret_cast<const HPDF_BYTE*>(jpeg.data()),
                                static_cast<HPDF_UINT>(jpeg.size()));
  if (image == nullptr) return;
  // PDF places an image by its lower-left corner, hence y + h. The cursor does not move and no
  // page break happens.
  HPDF_Page_DrawImage(impl_->page, image, pt5(x), pt5(fromBottom(y + h)), pt5(w), pt5(h));
}

Status PdfDocument::failure() const {
  if (impl_->error == HPDF_OK) return Status::Ok();
  char text[96];
  std::snprintf(text, sizeof text, "pdf: library error 0x%04X (detail %u)",
                static_cast<unsigned>(impl_->error), static_cast<unsigned>(impl_->detail));
  return Status::Failure(text);
}

Result<std::string> PdfDocument::serialize() {
  // Also covers a document that could not be created, since the constructor records an error for
  // it.
  if (Status s = failure(); !s.ok()) return s;
  HPDF_SaveToStream(impl_->doc);
  if (Status s = failure(); !s.ok()) return s;
  HPDF_UINT32 size = HPDF_GetStreamSize(impl_->doc);
  std::string out(size, '\0');
  // Passed in as the buffer's capacity and returned as the number of bytes actually read.
  HPDF_UINT32 read = size;
  HPDF_ReadFromStream(impl_->doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &read);
  // Reading to the very end may be reported as end-of-stream; what counts is
  // that every byte arrived.
  if (read != size) {
    if (Status s = failure(); !s.ok()) return s;
    return Status::Failure("pdf: document could not be read back from memory");
  }
  return out;
}

}  // namespace todo
