// Helpers for the PDF report tests: a scratch working directory, pictures
// made with PIL, and the outside readers (qpdf, poppler) run on the output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "documents/pdf_document.h"
#include "support/run_command.h"

namespace todo::pdftest {

namespace fs = std::filesystem;

inline double mmToPt(double mm) { return mm * kPointsPerMm; }
inline double ptToMm(double pt) { return pt / kPointsPerMm; }

// Moves the process into a fresh directory holding uploads/ and
// generated_files/ for the life of the object.
class ScratchDir {
 public:
  ScratchDir() : previous_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "todo-pdf-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    fs::create_directory(path_ / "uploads");
    fs::create_directory(path_ / "generated_files");
    fs::current_path(path_);
  }
  ~ScratchDir() {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path previous_;
  fs::path path_;
};

using testing::CommandResult;
using testing::runShell;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs Python code with PIL available (Debian's interpreter).
inline std::string python(const std::string& code) {
  char script[] = "/tmp/todo-pdf-py-XXXXXX";
  int fd = mkstemp(script);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return "";
  }
  close(fd);
  writeFile(script, code);
  CommandResult r = runShell(std::string("/usr/bin/python3 ") + script);
  unlink(script);
  EXPECT_EQ(r.status, 0) << code;
  return r.out;
}

// Writes a solid-colour picture of the given size with PIL.
inline void makePicture(const std::string& path, int width, int height, const std::string& mode,
                        const std::string& colour, const std::string& format) {
  python("from PIL import Image\nImage.new('" + mode + "', (" + std::to_string(width) + ", " +
         std::to_string(height) + "), " + colour + ").save('" + path + "', '" + format + "')\n");
}

inline void makeLogo(int width = 600, int height = 300) {
  makePicture("uploads/logo.jpeg", width, height, "RGB", "(200, 30, 30)", "JPEG");
}

// "Key: value" lines of pdfinfo.
inline std::string pdfInfo(const std::string& pdf, const std::string& key) {
  std::istringstream lines(runShell("pdfinfo '" + pdf + "'").out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      std::size_t start = line.find_first_not_of(' ', key.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

inline int pageCount(const std::string& pdf) { return std::atoi(pdfInfo(pdf, "Pages").c_str()); }

// One word as pdftotext -bbox places it, in points from the top-left
// corner, with the page it is on (counting from 1).
struct Word {
  int page = 0;
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  std::string text;
  // Helvetica-Bold's descender is 0.207 of the 9 pt size: the word box's
  // bottom lies that far below the baseline.
  double baselineMm() const { return ptToMm(yMax - 0.207 * 9); }
  double xMm() const { return ptToMm(xMin); }
};

inline std::string unescapeHtml(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities) {
    for (std::size_t at; (at = s.find(entity)) != std::string::npos;)
      s.replace(at, strlen(entity), text);
  }
  return s;
}

inline std::vector<Word> words(const std::string& pdf) {
  std::vector<Word> result;
  std::string html = runShell("pdftotext -bbox '" + pdf + "' -").out;
  static const std::string kNumber = "\"([0-9.]+)\"";
  static const std::regex kItem("<page |<word xMin=" + kNumber + " yMin=" + kNumber +
                                " xMax=" + kNumber + " yMax=" + kNumber + ">([^<]*)</word>");
  int page = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kItem);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (!m[1].matched) {
      ++page;
      continue;
    }
    result.push_back(Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]),
                          unescapeHtml(m[5])});
  }
  return result;
}

inline const Word* findWord(const std::vector<Word>& all, const std::string& text, int nth = 0) {
  for (const Word& w : all) {
    if (w.text == text && nth-- == 0) return &w;
  }
  return nullptr;
}

// The page content streams, uncompressed, as qpdf rewrites them.
inline std::string uncompressedContent(const std::string& pdf) {
  std::string out = pdf + ".qdf";
  CommandResult r = runShell("qpdf --qdf --object-streams=disable '" + pdf + "' '" + out + "'");
  EXPECT_EQ(r.status, 0);
  return readFile(out);
}

// Extracts the embedded images unchanged (DCT streams as .jpg files) and
// returns their bytes in order.
inline std::vector<std::string> embeddedJpegs(const std::string& pdf) {
  fs::path dir = fs::path(pdf).parent_path() / (fs::path(pdf).filename().string() + ".images");
  fs::create_directories(dir);
  runShell("pdfimages -j '" + pdf + "' '" + (dir / "img").string() + "'");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> result;
  for (const fs::path& f : files) result.push_back(readFile(f));
  return result;
}

}  // namespace todo::pdftest
