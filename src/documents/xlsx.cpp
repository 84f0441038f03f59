#include "documents/xlsx.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "common/file.h"
#include "common/text.h"
#include "common/utf8.h"
#include "documents/text_form.h"
#include "documents/zip_writer.h"

namespace todo {
namespace {

// Level 1 deflates sheet XML to about a fifth of its size; measured on 20,000
// rows x 8 it writes the workbook in 57 ms of CPU against 99 ms at the
// default level 6, for a file a quarter larger.
constexpr int kDeflateLevel = 1;
// XML is handed to the deflater in pieces of about this size.
constexpr size_t kFlushBytes = 64 * 1024;

constexpr std::string_view kXmlDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// ---------------------------------------------------------------- texts

// One character of possibly broken UTF-8: its length in bytes and code point.
// A byte that starts no valid sequence counts as one character, U+FFFD.
struct Utf8Char {
  size_t length;
  char32_t code;
};

Utf8Char nextChar(std::string_view s, size_t i) {
  char32_t code = 0;
  const size_t length = decodeUtf8(s, i, &code);
  if (length == 0) return {1, 0xFFFD};
  return {length, code};
}

// The first kMaxCellTextChars characters of s.
std::string_view cutText(std::string_view s) {
  if (s.size() <= kMaxCellTextChars) return s;  // fewer bytes than the limit
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < kMaxCellTextChars; ++chars) {
    i += nextChar(s, i).length;
  }
  return s.substr(0, i);
}

// Whether s[i] starts an "_xHHHH_" sequence, which readers would decode.
bool startsEscapeLookAlike(std::string_view s, size_t i) {
  return i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && hexValue(s[i + 2]) >= 0 &&
         hexValue(s[i + 3]) >= 0 && hexValue(s[i + 4]) >= 0 && hexValue(s[i + 5]) >= 0 &&
         s[i + 6] == '_';
}

void appendHexEscape(std::string& out, unsigned code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(code >> shift) & 0xF]);
  out.push_back('_');
}

// Appends s as XML character data that reads back as s: markup characters
// as entities; CR as a character reference, because XML parsers turn a raw
// CR into LF; characters XML 1.0 does not allow as _xHHHH_ (the workbook's own
// escape), and a literal "_xHHHH_" with its underscore escaped so it is not
// decoded; broken UTF-8 as U+FFFD so the part stays well-formed.
void appendXmlText(std::string& out, std::string_view s) {
  size_t plain = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t length = 1;
    std::string_view entity;
    int hexCode = -1;
    if (c >= 0x80) {
      Utf8Char ch = nextChar(s, i);
      length = ch.length;
      if (length == 1) {
        entity = "\xEF\xBF\xBD";  // a byte that starts no UTF-8 sequence
      } else if (ch.code == 0xFFFE || ch.code == 0xFFFF) {
        hexCode = static_cast<int>(ch.code);
      }
    } else if (c == '&') {
      entity = "&amp;";
    } else if (c == '<') {
      entity = "&lt;";
    } else if (c == '>') {
      entity = "&gt;";
    } else if (c == '\r') {
      entity = "&#13;";
    } else if (c == '_' && startsEscapeLookAlike(s, i)) {
      entity = "_x005F_";
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      hexCode = c;
    }
    if (entity.empty() && hexCode < 0) {
      i += length;
      continue;
    }
    out.append(s, plain, i - plain);
    if (hexCode >= 0) {
      appendHexEscape(out, static_cast<unsigned>(hexCode));
    } else {
      out += entity;
    }
    i += length;
    plain = i;
  }
  out.append(s, plain, i - plain);
}

// ---------------------------------------------------------------- workbook

// Shared-string table. Equal texts share one entry. Texts taken from the
// table are referenced where they lie (the caller keeps the table alive for
// the whole call); only rendered texts of lists and objects are owned here.
// The index is an open-addressing table of (entry, hash) pairs: one probe
// touches one cache line, and it costs 16 bytes per distinct text where a
// node-based map costs several times that.
class SharedStrings {
 public:
  uint32_t add(std::string_view text) {
    ++references_;
    return findOrInsert(text, [&] { return text; });
  }
  uint32_t addOwned(std::string text) {
    ++references_;
    return findOrInsert(cutText(text), [&] {
      owned_.push_back(std::move(text));
      return cutText(owned_.back());
    });
  }

  uint64_t references() const { return references_; }
  const std::vector<std::string_view>& texts() const { return order_; }

 private:
  struct Slot {
    uint32_t entry = 0;  // index into order_ plus one; 0 marks a free slot
    uint32_t hash = 0;
  };

  // The entry equal to text, or a new one holding the view store() returns
  // (equal to text, but possibly stored elsewhere).
  template <typename Store>
  uint32_t findOrInsert(std::string_view text, Store store) {
    if ((order_.size() + 1) * 2 > slots_.size()) grow();
    auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(text));
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        order_.push_back(store());
        slot = {static_cast<uint32_t>(order_.size()), hash};
        return slot.entry - 1;
      }
      if (slot.hash == hash && order_[slot.entry - 1] == text) return slot.entry - 1;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.entry == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // size a power of two, at most half full
  std::vector<std::string_view> order_;
  std::deque<std::string> owned_;  // a deque never moves its elements
  uint64_t references_ = 0;
};

// The cells a value produces: none for null, and none for a number the
// format cannot hold (NaN, infinities), which the sheet refuses.
bool writesCell(const JsonValue& v) {
  if (v.isNull()) return false;
  if (const double* d = std::get_if<double>(&v.v)) return std::isfinite(*d);
  return true;
}

size_t rowLimit(const std::vector<std::vector<JsonValue>>& data) {
  return std::min<size_t>(data.size(), kMaxSheetRows - 1);
}

// The used range, for the sheet's dimension element ("A1" when empty).
std::string usedRange(const std::vector<std::string>& headers,
                      const std::vector<std::vector<JsonValue>>& data) {
  uint32_t minCol = kMaxSheetColumns + 1, maxCol = 0, minRow = 0, maxRow = 0;
  if (!headers.empty()) {
    minRow = maxRow = 1;
    minCol = 1;
    maxCol = static_cast<uint32_t>(std::min<size_t>(headers.size(), kMaxSheetColumns));
  }
  for (size_t r = 0, rows = rowLimit(data); r < rows; ++r) {
    const auto& row = data[r];
    size_t cols = std::min<size_t>(row.size(), kMaxSheetColumns);
    for (size_t j = 0; j < cols; ++j) {
      if (!writesCell(row[j])) continue;
      uint32_t col = static_cast<uint32_t>(j + 1), rowNum = static_cast<uint32_t>(r + 2);
      if (minRow == 0) minRow = rowNum;
      maxRow = rowNum;
      minCol = std::min(minCol, col);
      maxCol = std::max(maxCol, col);
    }
  }
  if (maxRow == 0) return "A1";
  std::string first = cellName(minCol, minRow), last = cellName(maxCol, maxRow);
  return first == last ? first : first + ":" + last;
}

void appendColumnName(std::string& out, uint32_t column) {
  char buf[8];
  size_t n = 0;
  for (; column > 0; column = (column - 1) / 26)
    buf[n++] = static_cast<char>('A' + (column - 1) % 26);
  while (n > 0) out.push_back(buf[--n]);
}

// Buffers XML and hands it to the archive in large pieces.
class PartWriter {
 public:
  explicit PartWriter(ZipWriter& zip) : zip_(zip) { buf_.reserve(kFlushBytes + 4096); }
  std::string& buffer() { return buf_; }
  Status maybeFlush() { return buf_.size() >= kFlushBytes ? flush() : Status::Ok(); }
  Status flush() {
    Status s = zip_.write(buf_);
    buf_.clear();
    return s;
  }

 private:
  ZipWriter& zip_;
  std::string buf_;
};

// Column names are needed for every cell; each is built once.
class ColumnNames {
 public:
  const std::string& operator[](size_t index) {
    while (names_.size() <= index) {
      std::string name;
      appendColumnName(name, static_cast<uint32_t>(names_.size() + 1));
      names_.push_back(std::move(name));
    }
    return names_[index];
  }

 private:
  std::vector<std::string> names_;
};

void appendCellStart(std::string& out, const std::string& column, std::string_view row,
                     std::string_view type) {
  out += "<c r=\"";
  out += column;
  out += row;
  out += '"';
  out += type;
  out += "><v>";
}

void appendStringCell(std::string& out, const std::string& column, std::string_view row,
                      uint32_t index) {
  appendCellStart(out, column, row, " t=\"s\"");
  appendDecimal(out, index);
  out += "</v></c>";
}

void appendValueCell(std::string& out, SharedStrings& strings, const std::string& column,
                     std::string_view row, const JsonValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.v)) {
    appendStringCell(out, column, row, strings.add(cutText(*text)));
  } else if (const double* d = std::get_if<double>(&value.v)) {
    appendCellStart(out, column, row, "");
    out += formatPlainDecimal(*d);
    out += "</v></c>";
  } else if (const bool* b = std::get_if<bool>(&value.v)) {
    appendCellStart(out, column, row, " t=\"b\"");
    out += *b ? '1' : '0';
    out += "</v></c>";
  } else {
    appendStringCell(out, column, row, strings.addOwned(textForm(value)));
  }
}

Status writeSheet(ZipWriter& zip, const std::vector<std::string>& headers,
                  const std::vector<std::vector<JsonValue>>& data, SharedStrings& strings) {
  if (Status s = zip.beginEntry("xl/worksheets/sheet1.xml", kDeflateLevel); !s.ok()) return s;
  PartWriter part(zip);
  std::string& out = part.buffer();
  out += kXmlDecl;
  out += "<worksheet xmlns=\"";
  out += kMainNs;
  out += "\" xmlns:r=\"";
  out += kRelNs;
  out += "\"><dimension ref=\"";
  out += usedRange(headers, data);
  out +=
      "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
      "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";

  ColumnNames columns;
  if (!headers.empty()) {
    out += "<row r=\"1\">";
    for (size_t i = 0, n = std::min<size_t>(headers.size(), kMaxSheetColumns); i < n; ++i) {
      appendStringCell(out, columns[i], "1", strings.add(cutText(headers[i])));
      if (Status s = part.maybeFlush(); !s.ok()) return s;
    }
    out += "</row>";
  }
  std::string rowText;
  for (size_t r = 0, rows = rowLimit(data); r < rows; ++r) {
    const auto& row = data[r];
    rowText.clear();
    appendDecimal(rowText, r + 2);
    bool open = false;
    for (size_t j = 0, n = std::min<size_t>(row.size(), kMaxSheetColumns); j < n; ++j) {
      if (!writesCell(row[j])) continue;
      if (!open) {
        out += "<row r=\"";
        out += rowText;
        out += "\">";
        open = true;
      }
      appendValueCell(out, strings, columns[j], rowText, row[j]);
      if (Status s = part.maybeFlush(); !s.ok()) return s;
    }
    if (open) out += "</row>";
  }
  out +=
      "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
      "header=\"0.3\" footer=\"0.3\"/></worksheet>";
  if (Status s = part.flush(); !s.ok()) return s;
  return zip.endEntry();
}

Status writeSharedStrings(ZipWriter& zip, const SharedStrings& strings) {
  if (Status s = zip.beginEntry("xl/sharedStrings.xml", kDeflateLevel); !s.ok()) return s;
  PartWriter part(zip);
  std::string& out = part.buffer();
  out += kXmlDecl;
  out += "<sst xmlns=\"";
  out += kMainNs;
  out += "\" count=\"";
  appendDecimal(out, strings.references());
  out += "\" uniqueCount=\"";
  appendDecimal(out, strings.texts().size());
  out += "\">";
  for (std::string_view text : strings.texts()) {
    out += "<si><t xml:space=\"preserve\">";
    appendXmlText(out, text);
    out += "</t></si>";
    if (Status s = part.maybeFlush(); !s.ok()) return s;
  }
  out += "</sst>";
  if (Status s = part.flush(); !s.ok()) return s;
  return zip.endEntry();
}

Status writeEntry(ZipWriter& zip, const std::string& name, std::string_view text) {
  if (Status s = zip.beginEntry(name, kDeflateLevel); !s.ok()) return s;
  if (Status s = zip.write(text); !s.ok()) return s;
  return zip.endEntry();
}

// The one sheet, "Sheet1", is the active one.
std::string workbookXml() {
  std::string out(kXmlDecl);
  out += "<workbook xmlns=\"";
  out += kMainNs;
  out += "\" xmlns:r=\"";
  out += kRelNs;
  out +=
      "\"><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>"
      "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  return out;
}

std::string contentTypesXml(std::string_view mainType) {
  std::string out(kXmlDecl);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"";
  out += mainType;
  out +=
      "\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
      "</Types>";
  return out;
}

constexpr std::string_view kPackageRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

constexpr std::string_view kWorkbookRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"sharedStrings.xml\"/></Relationships>";

constexpr std::string_view kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
    "</cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
    "borderId=\"0\" xfId=\"0\"/></cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" "
    "xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";

// The main part's content type for a workbook extension (lower or upper
// case), or nothing when the extension is not a workbook's. Spreadsheet
// programs refuse a file whose extension and content type disagree.
std::optional<std::string_view> mainContentType(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext;
  for (char c : std::string_view(path).substr(dot)) {
    ext.push_back(asciiLower(c));
  }
  if (ext == ".xlsx")
    return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
  if (ext == ".xlsm") return "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
  if (ext == ".xltx") {
    return "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml";
  }
  if (ext == ".xltm") return "application/vnd.ms-excel.template.macroEnabled.main+xml";
  return std::nullopt;
}

}  // namespace

std::string cellName(uint32_t column, uint32_t row) {
  std::string out;
  appendColumnName(out, column);
  appendDecimal(out, row);
  return out;
}

Status GenerateExcel(const std::vector<std::string>& headers,
                     const std::vector<std::vector<JsonValue>>& data, const std::string& filename) {
  if (filename.size() >= kMaxWorkbookPathBytes) {
    return Status::Failure("path too long (" + std::to_string(filename.size()) +
                           " bytes): " + filename);
  }
  // The C library would stop the name at a NUL and write another file.
  if (filename.find('\0') != std::string::npos) {
    return Status::Failure("path holds a NUL byte");
  }
  std::optional<std::string_view> mainType = mainContentType(filename);
  if (!mainType) return Status::Failure("not a workbook extension: " + filename);

  // Written under a temporary name and renamed when complete (see
  // FileReplacement): a failure on the way leaves the earlier file as it was.
  Result<FileReplacement> file = FileReplacement::begin(filename);
  if (!file.ok()) return file.status();
  ZipWriter zip;
  if (Status s = zip.open(file->temporaryPath()); !s.ok()) return s;
  SharedStrings strings;
  Status s = writeEntry(zip, "[Content_Types].xml", contentTypesXml(*mainType));
  if (s.ok()) s = writeEntry(zip, "_rels/.rels", std::string(kXmlDecl) + std::string(kPackageRels));
  if (s.ok()) s = writeEntry(zip, "xl/workbook.xml", workbookXml());
  if (s.ok()) {
    s = writeEntry(zip, "xl/_rels/workbook.xml.rels",
                   std::string(kXmlDecl) + std::string(kWorkbookRels));
  }
  if (s.ok()) s = writeEntry(zip, "xl/styles.xml", std::string(kXmlDecl) + std::string(kStyles));
  if (s.ok()) s = writeSheet(zip, headers, data, strings);
  if (s.ok()) s = writeSharedStrings(zip, strings);
  Status closed = zip.close();
  if (!s.ok()) return s;
  if (!closed.ok()) return closed;
  return file->commit();
}

}  // namespace todo
