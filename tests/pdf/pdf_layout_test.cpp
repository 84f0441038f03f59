// The report's document settings and table layout, read back with qpdf and
// poppler from real files.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "documents/pdf.h"
#include "pdf/pdf_tools.h"

namespace todo {
namespace {

using namespace pdftest;
using Rows = std::vector<std::vector<JsonValue>>;

// Numbers enter cells as doubles, which is why 1 is later looked up as "1" but 1000000 as "1e+06".
JsonValue num(double d) { return JsonValue{d}; }
JsonValue str(std::string s) { return JsonValue{std::move(s)}; }

constexpr double kUnit = 3.175 / 1000;  // one width unit at 9 pt, in mm
constexpr double kTol = 0.005;          // mm: two-decimal points plus float noise

// Because h is negative, y is the top edge of the cell and the rectangle extends downwards from
// it.
struct Rect {
  double x, y, w, h;  // points, as written (y from the bottom, h negative)
};

// Collects the operands of each "re" (rectangle) operator in drawing order, which the callers rely
// on when they index the result. It needs the content stream uncompressed; in the file itself the
// operators are hidden by compression.
std::vector<Rect> rectangles(const std::string& content) {
  static const std::regex kRe(R"((-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+) re)");
  std::vector<Rect> out;
  for (auto it = std::sregex_iterator(content.begin(), content.end(), kRe);
       it != std::sregex_iterator(); ++it) {
    out.push_back(
        Rect{std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  return out;
}

class PdfLayout : public ::testing::Test {
 protected:
  // The fixture's scratch directory is constructed before SetUp runs, so the logo is made with it
  // already in place, anew for each test.
  void SetUp() override { makeLogo(600, 300); }
  ScratchDir dir_;
};

TEST(PdfText, WidthsFollowTheFontTableUpToTheFirstNul) {
  EXPECT_NEAR(pdfTextWidth("List of Tasks"), 19.408775, 1e-9);
  EXPECT_NEAR(pdfTextWidth("ID"), 3.175, 1e-9);
  EXPECT_NEAR(pdfTextWidth("<nil>"), 7.413625, 1e-9);
  // The explicit length 5 carries the NUL and "cd" into the string; built from the bare literal it
  // would end after "ab" and test nothing.
  EXPECT_NEAR(pdfTextWidth(std::string("ab\0cd", 5)), pdfTextWidth("ab"), 1e-12);
  EXPECT_NEAR(pdfTextWidth("\x01"), 278 * kUnit, 1e-12);
  // Converted to the font's code page: e-acute is one glyph (556), the euro
  // sign too (556); characters it lacks and broken UTF-8 show as "?" (611).
  EXPECT_EQ(toWinAnsi("Caf\xC3\xA9 \xE2\x82\xAC 5"), "Caf\xE9 \x80 5");
  EXPECT_EQ(toWinAnsi("\xE6\x97\xA5\xFF!"),
            "?"
            "?!");
  EXPECT_NEAR(pdfTextWidth("\xC3\xA9\xE2\x82\xAC\xE6\x97\xA5"), (556 + 556 + 611) * kUnit, 1e-12);
}

TEST(PdfColumns, WidestCellPlusTenScaledOnlyBeyondTheFullPageWidth) {
  PdfDocument pdf;
  auto widths = calculateColumnWidths({"ID"}, {{num(1)}, {num(2)}, {num(3)}}, pdf);
  ASSERT_EQ(widths.size(), 1u);
  // The header sets this width: 3.175 mm of text plus 10 mm. A single digit is narrower than "ID".
  EXPECT_NEAR(widths[0], 13.175, 1e-9);

  // A value wider than its header widens the column; values beyond the
  // headers are ignored.
  widths =
      calculateColumnWidths({"ID", "T"}, {{num(1), str("<nil>"), str("wide extra value")}}, pdf);
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_NEAR(widths[1], 17.413625, 1e-9);

  // 62992 units + 10 mm lies just inside 210.0015556 mm, 62993 just beyond.
  const std::string base(61, '@');  // 61 x 975
  // The tail adds 2 x 944 + 833 + 278 + 280 + 238 = 3517 units to the 59475 of the base. That
  // makes 209.9996 mm with the padding, so the width stays unscaled.
  widths = calculateColumnWidths({base + "WWMi|'"}, {}, pdf);
  EXPECT_NEAR(widths[0], 62992 * kUnit + 10, 1e-9);
  EXPECT_LE(widths[0], kPdfPageWidth);
  // Replacing "Mi" with "aa" adds one unit, giving 210.002775 mm, and the column is scaled back to
  // the page width.
  widths = calculateColumnWidths({base + "WWaa|'"}, {}, pdf);
  EXPECT_NEAR(widths[0], kPdfPageWidth, 1e-9);

  // Scaling keeps the proportions and fills the full page width.
  widths = calculateColumnWidths({std::string(40, 'W'), std::string(20, 'W'), "x"}, {}, pdf);
  EXPECT_NEAR(std::accumulate(widths.begin(), widths.end(), 0.0), kPdfPageWidth, 1e-9);
  // The columns want 129.888, 69.944 and 11.7653 mm, 211.5973 in total, so scaling applies. The
  // ratio holds only if the 10 mm is added before scaling, not after.
  EXPECT_NEAR(widths[0] / widths[2], (40 * 944 * kUnit + 10) / (556 * kUnit + 10), 1e-9);
}

TEST_F(PdfLayout, EmptyTableIsOnePageWithTheDocumentSettings) {
  const std::string pdf = "generated_files/empty.pdf";
  Status s = GeneratePDF({}, {}, pdf);
  ASSERT_TRUE(s.ok()) << s.message();

  EXPECT_EQ(runShell("qpdf --check " + pdf + " >/dev/null").status, 0);
  EXPECT_EQ(pageCount(pdf), 1);
  EXPECT_EQ(pdfInfo(pdf, "Page size"), "595.28 x 841.89 pts (A4)");
  EXPECT_EQ(pdfInfo(pdf, "PDF version"), "1.3");
  EXPECT_EQ(pdfInfo(pdf, "Producer"), "todo-api " TODO_VERSION);
  // The leading newline ties the match to the start of a row in the pdffonts table. The two "no"
  // columns say that the font is neither embedded nor a subset.
  EXPECT_TRUE(std::regex_search(runShell("pdffonts " + pdf).out,
                                std::regex(R"(\nHelvetica-Bold +Type 1 +WinAnsi +no +no)")));
  std::string raw = readFile(pdf);
  EXPECT_EQ(raw.rfind("%PDF-1.3", 0), 0u);
  EXPECT_NE(raw.find("/FlateDecode"), std::string::npos);
  EXPECT_TRUE(std::regex_search(raw, std::regex(R"(/CreationDate \(D:[0-9]{14}\))")));
  EXPECT_TRUE(std::regex_search(raw, std::regex(R"(/ModDate \(D:[0-9]{14}\))")));

  // Title: centred between the margins, baseline at 15.95375 mm.
  std::vector<Word> all = words(pdf);
  ASSERT_EQ(all.size(), 3u);  // "List", "of", "Tasks"
  // The page is 210.0015556 mm wide and the title 19.408775 mm, so half of the remainder lies to
  // its left.
  EXPECT_NEAR(all[0].xMm(), 95.2963903, kTol);
  EXPECT_NEAR(all[0].baselineMm(), 15.95375, kTol);
  EXPECT_TRUE(rectangles(uncompressedContent(pdf)).empty());
}

TEST_F(PdfLayout, HeaderCentredDataLeftWithBordersFromTheTableOrigin) {
  const std::string pdf = "generated_files/t.pdf";
  Rows data = {{num(1), str("Buy milk")}, {num(2), str("")}};
  ASSERT_TRUE(GeneratePDF({"ID", "Title"}, data, pdf).ok());
  PdfDocument measure;
  // Repeats the width calculation with the same headers and data, so the expected positions follow
  // from the columns the report should use.
  const auto widths = calculateColumnWidths({"ID", "Title"}, data, measure);

  std::vector<Word> all = words(pdf);
  const Word* id = findWord(all, "ID");
  const Word* title = findWord(all, "Title");
  const Word* one = findWord(all, "1");
  const Word* buy = findWord(all, "Buy");
  const Word* two = findWord(all, "2");
  // findWord gives null for a word that is not on the page, so this must stop the test before the
  // pointers are used.
  ASSERT_TRUE(id && title && one && buy && two);
  // The 13.175 mm column leaves 10 mm around "ID"; half of it puts the text at 15 mm.
  EXPECT_NEAR(id->xMm(), 10 + (13.175 - 3.175) / 2, kTol);
  EXPECT_NEAR(id->baselineMm(), 45 + 5.9525, kTol);
  EXPECT_NEAR(title->xMm(), 10 + 13.175 + (widths[1] - pdfTextWidth("Title")) / 2, kTol);
  // Data cells start at 10.00125 mm, not at the header's 10, and their text is inset by 1.000125
  // mm rather than centred.
  EXPECT_NEAR(one->xMm(), 10.00125 + 1.000125, kTol);
  EXPECT_NEAR(one->baselineMm(), 55 + 5.9525, kTol);
  EXPECT_NEAR(buy->xMm(), 10.00125 + 13.175 + 1.000125, kTol);
  EXPECT_NEAR(two->baselineMm(), 65 + 5.9525, kTol);

  // Six bordered cells, the empty text one included; line width 0.57.
  std::string content = uncompressedContent(pdf);
  EXPECT_NE(content.find("0.57 w"), std::string::npos);
  std::vector<Rect> rects = rectangles(content);
  // One header row and two data rows of two cells each. The loop below indexes six entries, so a
  // wrong count has to end the test.
  ASSERT_EQ(rects.size(), 6u);
  const double left[] = {10, 10 + 13.175, 10.00125, 10.00125 + 13.175, 10.00125, 10.00125 + 13.175};
  const double top[] = {45, 45, 55, 55, 65, 65};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(rects[i].x, mmToPt(left[i]), 0.006) << i;
    // PDF measures y from the bottom, so a top of 45 mm (127.56 pt) becomes 714.33. The tolerance
    // covers rounding to two decimals.
    EXPECT_NEAR(rects[i].y, 841.89 - mmToPt(top[i]), 0.006) << i;
    EXPECT_NEAR(rects[i].w, mmToPt(widths[i % 2]), 0.006) << i;
    EXPECT_NEAR(rects[i].h, -28.35, 0.006) << i;
  }
}

TEST_F(PdfLayout, RowsBreakPagesWholeAt22ThenEvery26) {
  struct Case {
    int rows, pages;
  };
  // The counts sit on both sides of each break: 22 rows fill the first page and 26 more the
  // second, so 48 still fit on two pages and 49 need a third.
  for (Case c : {Case{0, 1}, Case{22, 1}, Case{23, 2}, Case{48, 2}, Case{49, 3}}) {
    Rows data;
    for (int i = 1; i <= c.rows; ++i) data.push_back({num(i), str("row")});
    const std::string pdf = "generated_files/rows" + std::to_string(c.rows) + ".pdf";
    ASSERT_TRUE(GeneratePDF({"N", "Text"}, data, pdf).ok());
    EXPECT_EQ(pageCount(pdf), c.pages) << c.rows << " rows";
    // Only the longest table crosses both breaks, so positions are checked there alone.
    if (c.rows != 49) continue;
    std::vector<Word> all = words(pdf);
    // Row 22 has its top at 55 + 21 x 10 = 265 mm. Later pages have no title or header, so they
    // start at 10.00125 and their 26th row is at 260.00125.
    const struct {
      const char* text;
      int page;
      double top;
    } expected[] = {{"22", 1, 265}, {"23", 2, 10.00125}, {"48", 2, 260.00125}, {"49", 3, 10.00125}};
    for (const auto& e : expected) {
      const Word* w = findWord(all, e.text);
      ASSERT_NE(w, nullptr) << e.text;
      EXPECT_EQ(w->page, e.page) << e.text;
      EXPECT_NEAR(w->baselineMm(), e.top + 5.9525, kTol) << e.text;
      EXPECT_NEAR(w->xMm(), 10.00125 + 1.000125, kTol) << e.text;
    }
    // Nothing is repeated on later pages: no header, title or logo.
    EXPECT_EQ(findWord(all, "N")->page, 1);
    EXPECT_EQ(findWord(all, "N", 1), nullptr);
  }
}

TEST_F(PdfLayout, CellsShowDefaultTextFormsAndExtraValuesAreLeftOut) {
  const std::string pdf = "generated_files/forms.pdf";
  JsonValue object{JsonValue::Object{{"a", num(1)}}};
  // The parentheses and the backslash have special meaning inside a PDF string, so they come back
  // intact only if they were escaped. The sixth value has no header.
  Rows data = {{num(1000000), JsonValue{true}, JsonValue{}, object, str("Caf\xC3\xA9 (1\\2)"),
                str("extra")}};
  std::vector<std::string> headers = {"n", "b", "z", "o", "t"};
  ASSERT_TRUE(GeneratePDF(headers, data, pdf).ok());
  PdfDocument measure;
  const auto widths = calculateColumnWidths(headers, data, measure);

  std::vector<Word> all = words(pdf);
  double x = 10.00125;
  const char* shown[] = {"1e+06", "true", "<nil>", "map[a:1]", "Caf\xC3\xA9"};
  for (int j = 0; j < 5; ++j) {
    const Word* w = findWord(all, shown[j]);
    ASSERT_NE(w, nullptr) << shown[j];
    EXPECT_NEAR(w->xMm(), x + 1.000125, kTol) << shown[j];
    // Advances to the next column's left edge; a wrong width would therefore shift every later
    // check.
    x += widths[j];
  }
  EXPECT_NE(findWord(all, "(1\\2)"), nullptr);
  EXPECT_EQ(findWord(all, "extra"), nullptr);

  // With no headers at all, rows have no columns: only the title remains.
  ASSERT_TRUE(GeneratePDF({}, data, "generated_files/noheaders.pdf").ok());
  EXPECT_EQ(words("generated_files/noheaders.pdf").size(), 3u);
}

TEST_F(PdfLayout, TextLongerThanOnePdfStringIsDrawnWhole) {
  const std::string pdf = "generated_files/long.pdf";
  const std::string text = std::string(100000, 'a') + "END";
  Status s = GeneratePDF({"T"}, {{str(text)}}, pdf);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(runShell("qpdf --check " + pdf + " >/dev/null").status, 0);
  std::string content = uncompressedContent(pdf);
  // Drawn in pieces, one after the other on the same line.
  for (std::size_t at; (at = content.find(") Tj\n(")) != std::string::npos;) {
    // The seam is six characters long: closing parenthesis, space, T, j, newline, opening
    // parenthesis. Removing it joins two pieces. A positioning operator between pieces would leave
    // the seam unmatched, and the search for the whole text would fail.
    content.erase(at, 6);
  }
  EXPECT_NE(content.find("(" + text + ") Tj"), std::string::npos);
}

TEST_F(PdfLayout, ScaledTableEndsTenMillimetresBeyondThePage) {
  const std::string pdf = "generated_files/wide.pdf";
  ASSERT_TRUE(GeneratePDF({std::string(60, 'W'), std::string(30, 'W')}, {}, pdf).ok());
  std::vector<Rect> rects = rectangles(uncompressedContent(pdf));
  ASSERT_EQ(rects.size(), 2u);
  // The columns want 189.832 and 99.916 mm and are scaled to the page width together, but the
  // table still starts at 10 mm, so its right edge lies that far past the page. Both x and w are
  // rounded, hence double the usual tolerance.
  EXPECT_NEAR(rects[1].x + rects[1].w, mmToPt(10 + kPdfPageWidth), 0.012);
}

}  // namespace
}  // namespace todo
