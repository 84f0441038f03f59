// The workbook writer and the report path rules, checked by reading the files
// back with openpyxl and LibreOffice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controllers/report_paths.h"
#include "documents/xlsx.h"
#include "support/run_command.h"

namespace todo {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<JsonValue>;

// The four helpers fix which kind of JsonValue a test cell holds. A literal becomes a std::string
// before JsonValue sees it, and num(1) is a double even though it looks like an integer.
JsonValue text(std::string s) { return JsonValue{std::move(s)}; }
JsonValue num(double d) { return JsonValue{d}; }
JsonValue boolean(bool b) { return JsonValue{b}; }
JsonValue list(JsonValue::Array a) { return JsonValue{std::move(a)}; }

// Owns one fresh directory under /tmp and deletes it with everything in it on destruction, so
// paths built from it are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique suffix over the six X characters in place, so this must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/xlsx-test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal here instead of throwing, and an
    // exception leaving a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads each workbook with openpyxl and, independently, its raw parts:
// every part must parse as XML; "cells" maps A1 names to [openpyxl's data
// type, value as text], "raw" maps them to the stored <v> text. A very large
// sheet is only scanned for its last row, cell count and dimension.
constexpr const char* kOpenpyxlReader = R"PY(
import json, re, sys, zipfile, xml.etree.ElementTree as ET
import openpyxl
NS = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
out = []
for path in sys.argv[1:]:
    z = zipfile.ZipFile(path)
    sheet_xml = z.read('xl/worksheets/sheet1.xml')
    res = {'parts': sorted(z.namelist())}
    if len(sheet_xml) > 4000000:
        # Too big for a tree in a test's time: scan the text.
        rows = re.findall(rb'<row r="(\d+)"', sheet_xml)
        res.update(last_row=int(rows[-1]), cell_count=sheet_xml.count(b'<c '),
                   dimension=re.search(rb'<dimension ref="([^"]*)"', sheet_xml)[1].decode())
        out.append(res)
        continue
    for name in z.namelist():
        ET.fromstring(z.read(name))
    sheet = ET.fromstring(sheet_xml)
    raw = {}
    for row in sheet.iter(NS + 'row'):
        for c in row.iter(NS + 'c'):
            raw[c.get('r')] = c.findtext(NS + 'v')
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    cells = {}
    for r in ws.iter_rows():
        for c in r:
            if c.value is not None:
                cells[c.coordinate] = [c.data_type, str(c.value)]
    res.update(dimension=sheet.find(NS + 'dimension').get('ref'), cell_count=len(raw),
               sheets=wb.sheetnames, active=ws.title, cells=cells, raw=raw)
    out.append(res)
print(json.dumps(out))
)PY";

// Runs the reader once for all files and returns its JSON array, where books[i] belongs to
// files[i]. The paths go unquoted into a shell command, so they must hold no blanks or shell
// characters. Because stderr is merged into the output, a Python traceback makes the parse fail
// and shows up as the failed expectation below.
rapidjson::Document readBack(const TempDir& dir, const std::vector<std::string>& files) {
  std::string script = dir / "read.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kOpenpyxlReader;
  std::string command = "/usr/bin/python3 " + script;
  for (const std::string& f : files) command += " " + f;
  rapidjson::Document doc;
  doc.Parse(testing::shellOutput(command + " 2>&1").c_str());
  // ASSERT_TRUE would not compile here, since it returns without a value and this function returns
  // a document.
  EXPECT_TRUE(doc.IsArray() && doc.Size() == files.size());
  return doc;
}

// [data type, value] of a cell as openpyxl read it, or ["", ""] for none.
std::pair<std::string, std::string> cell(const rapidjson::Value& book, const char* name) {
  const auto& cells = book["cells"];
  if (!cells.HasMember(name)) return {"", ""};
  const auto& c = cells[name];
  // The explicit length keeps a NUL inside the text from cutting it short.
  return {c[0].GetString(), std::string(c[1].GetString(), c[1].GetStringLength())};
}

std::string rawValue(const rapidjson::Value& book, const char* name) {
  const auto& raw = book["raw"];
  return raw.HasMember(name) && raw[name].IsString() ? raw[name].GetString() : "<none>";
}

// Letters count from A=1 to Z=26 with no zero digit, so 702 = 26*26 + 26 is ZZ and 703 = 676 + 26
// + 1 is AAA. The last case is the sheet's corner: 16384 = 24*676 + 6*26 + 4, which gives X, F, D.
TEST(Xlsx, CellNamesAreBijectiveBase26) {
  struct Case {
    uint32_t column, row;
    const char* name;
  };
  for (const Case& c : std::initializer_list<Case>{{1, 1, "A1"},
                                                   {26, 7, "Z7"},
                                                   {27, 2, "AA2"},
                                                   {52, 2, "AZ2"},
                                                   {53, 2, "BA2"},
                                                   {702, 1, "ZZ1"},
                                                   {703, 1, "AAA1"},
                                                   {16384, 1048576, "XFD1048576"}}) {
    EXPECT_EQ(cellName(c.column, c.row), c.name);
  }
}

TEST(Xlsx, CellsReadBackByKindWithOpenpyxl) {
  TempDir dir;
  std::string longText;
  // The text is 80,000 bytes but 40,000 characters, so a cut counted in bytes gives a different
  // result from one counted in characters.
  for (int i = 0; i < 40000; ++i) longText += "\xC3\xA9";  // é: 2 bytes, 1 character
  Row wide;
  // Each value equals its one-based column number, so a shifted cell is visible from its value
  // alone.
  for (int i = 0; i < 53; ++i) wide.push_back(num(i + 1));

  // Row 1 belongs to the headers, so data[i] is expected in sheet row i + 2: the number row
  // data[1] is checked as A3 to F3.
  std::vector<Row> data = {
      {text("  lead and trail  "), text("tab\there"), text("cr\rlf\ncrlf\r\n"), text("")},
      {num(12345678901234567890.0), num(0.1 + 0.2), num(1e21), num(-0.0), num(2.5), num(1e-7)},
      {boolean(true), boolean(false), JsonValue{}, text("after null"), num(INFINITY), num(NAN)},
      {list({num(1), list({num(2), num(3)})}),
       JsonValue{JsonValue::Object{{"a", list({boolean(true)})}, {"b", num(1)}}},
       list({text("a b"), JsonValue{}, num(2)})},
      {text(longText), text("a&b<c>\"d'"), text("_x0041_ and _X0041_ and _x00zz_")},
      wide,
      {},
      {text("\xF0\x9F\x8E\x89 emoji"), text("caf\xC3\xA9")},
  };
  std::string full = dir / "full.xlsx", noHeaders = dir / "no-headers.xlsx",
              empty = dir / "empty.xlsx";
  ASSERT_TRUE(GenerateExcel({"Name", "", "Note"}, data, full).ok());
  ASSERT_TRUE(GenerateExcel({}, {{text("x"), num(1)}}, noHeaders).ok());
  ASSERT_TRUE(GenerateExcel({}, {}, empty).ok());

  rapidjson::Document books = readBack(dir, {full, noHeaders, empty});
  ASSERT_EQ(books.Size(), 3u);
  const auto& book = books[0];
  EXPECT_EQ(book["active"].GetString(), std::string("Sheet1"));
  EXPECT_EQ(book["sheets"].Size(), 1u);

  using P = std::pair<std::string, std::string>;
  // Headers, the empty one included.
  EXPECT_EQ(cell(book, "A1"), P("s", "Name"));
  // The second header and the fourth text of the first data row are both empty strings, so their
  // stored values must agree.
  EXPECT_EQ(rawValue(book, "B1"), rawValue(book, "D2"));  // both the empty text
  EXPECT_EQ(cell(book, "C1"), P("s", "Note"));
  // The first data row has four cells, but the three headers are not padded to match it.
  EXPECT_EQ(cell(book, "D1"), P("", ""));
  // Texts keep blanks, tabs, CR and LF.
  EXPECT_EQ(cell(book, "A2"), P("s", "  lead and trail  "));
  EXPECT_EQ(cell(book, "B2"), P("s", "tab\there"));
  // An XML parser turns a literal CR or CRLF into LF, so these characters survive only if the
  // writer stores CR in an escaped form.
  EXPECT_EQ(cell(book, "C2"), P("s", "cr\rlf\ncrlf\r\n"));
  // Numbers are stored in plain decimal with the shortest digits.
  EXPECT_EQ(rawValue(book, "A3"), "12345678901234567000");
  // Seventeen significant digits are enough to identify this double, and zeros fill the remaining
  // places up to its twenty-digit size.
  EXPECT_EQ(cell(book, "A3"), P("n", "12345678901234567000"));
  EXPECT_EQ(cell(book, "B3"), P("n", "0.30000000000000004"));
  EXPECT_EQ(rawValue(book, "C3"), "1000000000000000000000");
  // The raw text is compared because Python reads "-0" as the integer 0 and would lose the sign.
  EXPECT_EQ(rawValue(book, "D3"), "-0");
  EXPECT_EQ(cell(book, "E3"), P("n", "2.5"));
  // Python would print this value as 1e-07, so only the raw text shows that no exponent was
  // written.
  EXPECT_EQ(rawValue(book, "F3"), "0.0000001");
  // Booleans, and null leaves no cell.
  EXPECT_EQ(cell(book, "A4"), P("b", "True"));
  EXPECT_EQ(cell(book, "B4"), P("b", "False"));
  EXPECT_EQ(rawValue(book, "C4"), "<none>");
  // The null before it still uses up column C, so later values keep their columns.
  EXPECT_EQ(cell(book, "D4"), P("s", "after null"));
  // Numbers the format cannot hold are skipped, not written as text.
  EXPECT_EQ(rawValue(book, "E4"), "<none>");
  EXPECT_EQ(rawValue(book, "F4"), "<none>");
  // Lists and objects in their default text form.
  EXPECT_EQ(cell(book, "A5"), P("s", "[1 [2 3]]"));
  EXPECT_EQ(cell(book, "B5"), P("s", "map[a:[true] b:1]"));
  // Strings stand unquoted inside a list, so the blank in "a b" looks the same as the blank
  // between elements.
  EXPECT_EQ(cell(book, "C5"), P("s", "[a b <nil> 2]"));
  // 40,000 characters cut to 32,767 characters (not bytes).
  auto [type, cut] = cell(book, "A6");
  EXPECT_EQ(type, "s");
  // Each é takes two bytes, so 32,767 characters are the first 65,534 bytes.
  EXPECT_EQ(cut, longText.substr(0, 2 * 32767));
  EXPECT_EQ(cell(book, "B6"), P("s", "a&b<c>\"d'"));
  // The first piece has the shape of the format's _xHHHH_ escape and must come back literally, not
  // as the letter A.
  EXPECT_EQ(cell(book, "C6"), P("s", "_x0041_ and _X0041_ and _x00zz_"));
  // A row longer than the headers runs on into AA and BA; nothing after it.
  EXPECT_EQ(cell(book, "AA7"), P("n", "27"));
  EXPECT_EQ(cell(book, "BA7"), P("n", "53"));
  EXPECT_EQ(cell(book, "BB7"), P("", ""));
  // An empty row writes nothing; the next row keeps its place.
  EXPECT_EQ(cell(book, "A8"), P("", ""));
  EXPECT_EQ(cell(book, "A9"), P("s", "\xF0\x9F\x8E\x89 emoji"));
  EXPECT_EQ(cell(book, "B9"), P("s", "caf\xC3\xA9"));
  // The range reaches the widest row's last column, BA, and the last row, 9, although row 8
  // between them is empty.
  EXPECT_EQ(book["dimension"].GetString(), std::string("A1:BA9"));
  EXPECT_EQ(book["parts"].Size(), 7u);

  // No headers: row 1 stays empty, data starts in row 2.
  const auto& headless = books[1];
  EXPECT_EQ(headless["cells"].MemberCount(), 2u);
  EXPECT_EQ(cell(headless, "A2"), P("s", "x"));
  EXPECT_EQ(cell(headless, "B2"), P("n", "1"));
  // With no header cells the range starts at the first row that holds data, not at A1.
  EXPECT_EQ(headless["dimension"].GetString(), std::string("A2:B2"));
  // No headers, no rows: an empty "Sheet1".
  EXPECT_EQ(books[2]["cell_count"].GetInt(), 0);
  EXPECT_EQ(books[2]["active"].GetString(), std::string("Sheet1"));
}

TEST(Xlsx, SheetEndsAtColumnXfdAndRow1048576) {
  TempDir dir;
  // Each input overshoots its limit: the first data row by five columns, the headers by two, and
  // the data by four rows once the header row is counted.
  Row wideRow(kMaxSheetColumns + 5, num(1));
  std::vector<Row> data(kMaxSheetRows + 3, Row{num(7)});  // more rows than fit
  data[0] = wideRow;
  std::vector<std::string> headers(kMaxSheetColumns + 2, "h");
  std::string path = dir / "limits.xlsx";
  ASSERT_TRUE(GenerateExcel(headers, data, path).ok());
  // A sheet this large takes the reader's text-scanning branch, so the result has no "cells" or
  // "raw" and the lookup helpers cannot be used on it.
  rapidjson::Document books = readBack(dir, {path});
  const auto& book = books[0];
  EXPECT_EQ(book["dimension"].GetString(), std::string("A1:XFD1048576"));
  EXPECT_EQ(book["last_row"].GetInt(), 1048576);
  // Header row and first data row each hold 16,384 cells, then one per row.
  EXPECT_EQ(book["cell_count"].GetInt(), 2 * 16384 + (1048576 - 2));
}

// The texts whose escapes openpyxl does not decode, read by LibreOffice.
TEST(Xlsx, LibreOfficeReadsTheWorkbook) {
  TempDir dir;
  std::vector<Row> data = {
      {text("ctl\x01\x1F end"), text("_x0041_"), text("x_x005F_y"), text("bad\xFFutf8")},
      {text(" a\tb\nc "), num(0.5), boolean(true), text("\xEF\xBF\xBE nonchar")},
      {JsonValue{}, num(42)},
  };
  std::string path = dir / "lo.xlsx";
  ASSERT_TRUE(GenerateExcel({"H1", "H2"}, data, path).ok());
  // A profile of its own keeps this run apart from the user's settings and from another running
  // LibreOffice, and it vanishes with the temporary directory.
  std::string profile = "-env:UserInstallation=file://" + dir.path() + "/profile";
  // The filter options give separator and quote as character codes, 44 for the comma and 34 for
  // the double quote. Output is discarded, so a failed conversion surfaces later: without
  // out/lo.csv the Python script prints no JSON and the array assertion fails.
  testing::shellOutput(
      "cd " + dir.path() + " && HOME=" + dir.path() + " soffice " + profile +
      " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir " + dir.path() +
      "/out " + path + " >/dev/null 2>&1");
  std::string script = dir / "read_csv.py";
  // Opening with newline='' leaves line breaks inside quoted fields untouched, which the " a\tb\nc
  // " cell depends on.
  std::ofstream(script) << "import csv, json, sys\n"
                           "print(json.dumps(list(csv.reader(open(sys.argv[1], encoding='utf-8', "
                           "newline='')))))\n";
  rapidjson::Document rows;
  rows.Parse(testing::shellOutput("/usr/bin/python3 " + script + " " + dir.path() + "/out/lo.csv")
                 .c_str());
  ASSERT_TRUE(rows.IsArray()) << "LibreOffice wrote no readable csv";
  ASSERT_EQ(rows.Size(), 4u);
  // Indices are zero-based and row 0 is the header, so at(1, 0) is sheet cell A2. A short row
  // yields "<missing>", which differs from a present but empty field.
  auto at = [&](unsigned r, unsigned c) {
    const auto& row = rows[r];
    return c < row.Size() ? std::string(row[c].GetString(), row[c].GetStringLength())
                          : std::string("<missing>");
  };
  EXPECT_EQ(at(0, 0), "H1");
  // XML 1.0 cannot hold U+0001 or U+001F, so they reach the reader only through the format's own
  // escapes.
  EXPECT_EQ(at(1, 0), "ctl\x01\x1F end");
  EXPECT_EQ(at(1, 1), "_x0041_");
  // _x005F_ is the escape for an underscore, so a writer that left it as it was would have it read
  // back as "x_y".
  EXPECT_EQ(at(1, 2), "x_x005F_y");
  // The byte 0xFF is never valid UTF-8 and comes back as U+FFFD, the replacement character.
  EXPECT_EQ(at(1, 3), "bad\xEF\xBF\xBDutf8");
  EXPECT_EQ(at(2, 0), " a\tb\nc ");
  EXPECT_EQ(at(2, 1), "0.5");
  EXPECT_EQ(at(2, 2), "TRUE");
  // U+FFFE is also barred from XML, yet unlike the invalid byte it must come back unchanged.
  EXPECT_EQ(at(2, 3), "\xEF\xBF\xBE nonchar");
  EXPECT_EQ(at(3, 0), "");
  EXPECT_EQ(at(3, 1), "42");
}

// Both slash and backslash separate elements, only the last element is kept, and nullopt means the
// name is refused.
TEST(ReportPaths, ReduceToTheLastElement) {
  struct Case {
    // A std::string built with an explicit length can carry a NUL, which a plain C string would
    // end at.
    std::string name;
    const char* extension;
    std::optional<std::string> path;
  };
  using std::nullopt;
  for (const Case& c : std::vector<Case>{
           {"q1", ".xlsx", "generated_files/q1.xlsx"},
           {"reports/2024/q1", ".xlsx", "generated_files/q1.xlsx"},
           {"..\\q1", ".pdf", "generated_files/q1.pdf"},
           {"", ".xlsx", "generated_files/.xlsx"},
           {"dir/", ".xlsx", "generated_files/.xlsx"},
           {"..", ".xlsx", "generated_files/...xlsx"},  // a plain name once extended
           {" sp ace ", ".xlsx", "generated_files/ sp ace .xlsx"},
           // Without an extension "." and ".." would name the directories.
           {".", "", nullopt},
           {"a/..", "", nullopt},
           {"", "", nullopt},
           {std::string("a\0b", 3), ".xlsx", nullopt},
           // A NUL in the part that is cut away does not reach the path.
           {std::string("a\0b/c", 5), ".xlsx", "generated_files/c.xlsx"},
       }) {
    EXPECT_EQ(reportPath(c.name, c.extension), c.path) << c.name << c.extension;
  }
  EXPECT_EQ(reduceFileName("a/b\\c"), "c");
  EXPECT_EQ(reduceFileName("plain"), "plain");
}

// Runs in a temporary working directory holding generated_files, as the
// service does.
class XlsxSave : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved first and restored
  // in TearDown. That runs before dir_ is destroyed, so the process is not left inside a deleted
  // directory.
  void SetUp() override {
    old_ = fs::current_path();
    fs::create_directory(dir_ / "generated_files");
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }

  TempDir dir_;
  fs::path old_;
};

// "generated_files/" is 16 bytes and ".xlsx" is 5, so 186 letters give 207. The "x/" prefix is
// reduced away and does not count. reportPath still returns the 208-byte path; it is GenerateExcel
// that refuses it.
TEST_F(XlsxSave, PathLengthLimitIs207Bytes) {
  std::vector<Row> data = {{text("v")}};
  std::optional<std::string> at207 = reportPath("x/" + std::string(186, 'n'), ".xlsx");
  std::optional<std::string> at208 = reportPath(std::string(187, 'n'), ".xlsx");
  ASSERT_TRUE(at207 && at208);
  ASSERT_EQ(at207->size(), 207u);
  EXPECT_TRUE(GenerateExcel({"h"}, data, *at207).ok());
  EXPECT_TRUE(fs::exists(*at207));
  Status refused = GenerateExcel({"h"}, data, *at208);
  EXPECT_TRUE(refused.isFailure());
  EXPECT_FALSE(refused.message().empty());
  EXPECT_FALSE(fs::exists(*at208));
}

TEST_F(XlsxSave, ExtensionsAndBadTargetsAreRefused) {
  std::vector<Row> data = {{num(1)}};
  for (const char* ok : {"a.xlsx", "b.XLSX", "c.xlsm", "d.Xltx", "e.xltm", ".xlsx"}) {
    EXPECT_TRUE(GenerateExcel({}, data, std::string("generated_files/") + ok).ok()) << ok;
  }
  for (const char* bad : {"a.xls", "a.csv", "a", "a.xlsx.txt", "a.xlsx/", "x.xlsx/b"}) {
    Status s = GenerateExcel({}, data, std::string("generated_files/") + bad);
    EXPECT_TRUE(s.isFailure()) << bad;
    EXPECT_FALSE(fs::exists(std::string("generated_files/") + bad)) << bad;
  }
  EXPECT_TRUE(GenerateExcel({}, data, std::string("generated_files/n\0.xlsx", 23)).isFailure());
  EXPECT_FALSE(fs::exists("generated_files/n"));

  // The directory is never created.
  Status missing = GenerateExcel({}, data, "missing/q1.xlsx");
  EXPECT_TRUE(missing.isFailure());
  EXPECT_FALSE(fs::exists("missing"));

  // A link in the folder is replaced by the workbook, never written through
  // (a full disk: the fault tests' small tmpfs).
  fs::create_symlink("/dev/full", "generated_files/full.xlsx");
  EXPECT_TRUE(GenerateExcel({"h"}, data, "generated_files/full.xlsx").ok());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("generated_files/full.xlsx")));
}

TEST_F(XlsxSave, AnExistingFileIsReplaced) {
  std::vector<Row> big(5000, Row{text("some text"), num(3.25)});
  ASSERT_TRUE(GenerateExcel({"a", "b"}, big, "generated_files/r.xlsx").ok());
  auto bigSize = fs::file_size("generated_files/r.xlsx");
  ASSERT_TRUE(GenerateExcel({"only"}, {}, "generated_files/r.xlsx").ok());
  // A smaller size shows that the old content was dropped and not merely overwritten from the
  // start.
  EXPECT_LT(fs::file_size("generated_files/r.xlsx"), bigSize);
  rapidjson::Document books = readBack(dir_, {dir_ / "generated_files/r.xlsx"});
  EXPECT_EQ(books[0]["cell_count"].GetInt(), 1);
  EXPECT_EQ(cell(books[0], "A1"), std::make_pair(std::string("s"), std::string("only")));
}

}  // namespace
}  // namespace todo
