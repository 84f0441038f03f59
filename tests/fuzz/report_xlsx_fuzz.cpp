// Fuzz target for the spreadsheet writer on small random tables (texts with
// any bytes, numbers, booleans, null, nested lists and objects).
// Checks, beyond "no crash": writing succeeds, and the file is a zip whose
// every entry reads back whole with a matching checksum.
#include <fuzzer/FuzzedDataProvider.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "documents/text_form.h"
#include "documents/xlsx.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

todo::JsonValue randomValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth > 2 ? 3 : 5)) {
    case 0:
      return {nullptr};
    case 1:
      return {in.ConsumeBool()};
    case 2:
      return {in.ConsumeFloatingPoint<double>()};
    case 3:
      return {in.ConsumeRandomLengthString(64)};
    case 4: {
      todo::JsonValue::Array list;
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        list.push_back(randomValue(in, depth + 1));
      return {std::move(list)};
    }
    default: {
      todo::JsonValue::Object object;
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        object.emplace_back(in.ConsumeRandomLengthString(8), randomValue(in, depth + 1));
      return {std::move(object)};
    }
  }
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
  std::vector<std::string> headers;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    headers.push_back(in.ConsumeRandomLengthString(32));
  std::vector<std::vector<todo::JsonValue>> rows;
  for (int r = in.ConsumeIntegralInRange(0, 6); r > 0; --r) {
    std::vector<todo::JsonValue> row;
    for (int c = in.ConsumeIntegralInRange(0, 5); c > 0; --c) {
      row.push_back(randomValue(in, 0));
      (void)todo::textForm(row.back());
    }
    rows.push_back(std::move(row));
  }
  todo::Status status = todo::GenerateExcel(headers, rows, workbookPath());
  check(status.ok());
  checkZip(workbookPath());
  return 0;
}
