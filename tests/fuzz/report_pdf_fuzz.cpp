// Fuzz target for the PDF report on small random tables (texts with any
// bytes, numbers, booleans, null, nested lists and objects; rows shorter or
// longer than the headers), headed by a small logo.
// Checks, beyond "no crash": writing succeeds, the file is framed as a PDF
// (header, end-of-file marker, cross-reference offset), and the logo's JPEG
// copy is left beside it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents/pdf.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// A 1x1 GIF: the logo.
constexpr unsigned char kLogo[] = {
    'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
    0xff, 0x00, 0x00, 0x00, '!',  0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, ',',  0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 'D',  0x01, 0x00, ';'};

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

// The report reads its logo from, and leaves its copy in, the working
// directory: a temporary one of our own, removed at exit.
void enterWorkDirectory() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/todo-fuzz-pdf.XXXXXX";
    check(mkdtemp(tmpl) != nullptr);
    fs::path d = tmpl;
    fs::current_path(d);
    fs::create_directory("uploads");
    std::ofstream("uploads/logo.jpeg", std::ios::binary)
        .write(reinterpret_cast<const char*>(kLogo), sizeof kLogo);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
    return d;
  }();
}

void checkPdf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string pdf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  check(pdf.starts_with("%PDF-1."));
  size_t eof = pdf.rfind("%%EOF");
  check(eof != std::string::npos && pdf.size() - eof < 8);
  size_t startxref = pdf.rfind("startxref");
  check(startxref != std::string::npos && startxref < eof);
  size_t offset = std::strtoull(pdf.c_str() + startxref + 9, nullptr, 10);
  check(offset < pdf.size() && pdf.compare(offset, 4, "xref") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enterWorkDirectory();
  FuzzedDataProvider in(data, size);
  std::vector<std::string> headers;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    headers.push_back(in.ConsumeRandomLengthString(32));
  std::vector<std::vector<todo::JsonValue>> rows;
  for (int r = in.ConsumeIntegralInRange(0, 6); r > 0; --r) {
    std::vector<todo::JsonValue> row;
    for (int c = in.ConsumeIntegralInRange(0, 5); c > 0; --c) row.push_back(randomValue(in, 0));
    rows.push_back(std::move(row));
  }
  todo::Status status = todo::GeneratePDF(headers, rows, "report.pdf");
  check(status.ok());
  checkPdf("report.pdf");
  check(fs::exists(todo::logoJPEGPath));
  return 0;
}
