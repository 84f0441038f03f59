// The spreadsheet report: a table written as an Office Open XML workbook with
// a single sheet "Sheet1".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/json_value.h"
#include "common/status.h"

namespace todo {

// Sheet bounds: cells past column XFD or row 1,048,576 are dropped.
inline constexpr uint32_t kMaxSheetColumns = 16384;
inline constexpr uint32_t kMaxSheetRows = 1048576;
// Texts longer than this many Unicode characters are cut to it.
inline constexpr size_t kMaxCellTextChars = 32767;
// Paths of this many bytes or more are refused.
inline constexpr size_t kMaxWorkbookPathBytes = 208;

// Builds a workbook from the table and saves it at filename.
//
// Header i goes to column i+1 of row 1; value j of data row r to column j+1
// of row r+2. Texts (cut to kMaxCellTextChars characters) become shared
// strings, numbers plain decimals, booleans boolean cells, lists and objects
// their default text form; null leaves the cell empty. Texts read back
// unchanged, blanks and line breaks included; bytes that are not UTF-8 read
// back as U+FFFD.
//
// filename must be shorter than kMaxWorkbookPathBytes and end in .xlsx,
// .xlsm, .xltx or .xltm (any case). The file is created or truncated; its
// directory must exist. The sheet is streamed into the file as it is built,
// so a failure after the file was created may leave it incomplete. Every
// failure comes back as a Failure with its text.
Status GenerateExcel(const std::vector<std::string>& headers,
                     const std::vector<std::vector<JsonValue>>& data, const std::string& filename);

// The A1 name of a cell, 1-based column and row: cellName(27, 2) == "AA2".
std::string cellName(uint32_t column, uint32_t row);

}  // namespace todo
