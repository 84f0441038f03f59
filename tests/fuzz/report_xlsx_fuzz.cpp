// Fuzz target for the spreadsheet writer on small random tables (texts with
// any bytes, numbers, booleans, null, nested lists and objects).
// Checks, beyond "no crash": writing succeeds, and the file is a zip whose
// every entry reads back whole with a matching checksum.
#include <minizip/unzip.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "documents/text_form.h"
#include "documents/xlsx.h"
#include "random_table.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& workbookPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/todo-fuzz-xlsx.XXXXXX";
    check(mkdtemp(dir) != nullptr);
    return std::string(dir) + "/report.xlsx";
  }();
  return path;
}

void checkZip(const std::string& path) {
  unzFile zip = unzOpen64(path.c_str());
  check(zip != nullptr);
  int entries = 0;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    check(unzOpenCurrentFile(zip) == UNZ_OK);
    char buf[8192];
    int got;
    while ((got = unzReadCurrentFile(zip, buf, sizeof buf)) > 0) {
    }
    check(got == 0);
    check(unzCloseCurrentFile(zip) == UNZ_OK);  // UNZ_CRCERROR on a bad checksum
    ++entries;
  }
  check(entries > 0);
  unzClose(zip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto [headers, rows] = todo::fuzz::randomTable(in);
  for (const auto& row : rows)
    for (const auto& value : row) (void)todo::textForm(value);
  todo::Status status = todo::GenerateExcel(headers, rows, workbookPath());
  check(status.ok());
  checkZip(workbookPath());
  return 0;
}
