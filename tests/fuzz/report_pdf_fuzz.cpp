// Fuzz target for the PDF report on small random tables (texts with any
// bytes, numbers, booleans, null, nested lists and objects; rows shorter or
// longer than the headers), headed by a small logo.
// Checks, beyond "no crash": writing succeeds, the file is framed as a PDF
// (header, end-of-file marker, cross-reference offset), and the logo's JPEG
// copy is left beside it.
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
#include "random_table.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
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
        .write(reinterpret_cast<const char*>(todo::fuzz::kTinyLogo), sizeof todo::fuzz::kTinyLogo);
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
  auto [headers, rows] = todo::fuzz::randomTable(in);
  todo::Status status = todo::GeneratePDF(headers, rows, "report.pdf");
  check(status.ok());
  checkPdf("report.pdf");
  check(fs::exists(todo::logoJPEGPath));
  return 0;
}
