#include "controllers/report_paths.h"

namespace todo {

std::string reduceFileName(std::string_view fileName) {
  size_t cut = fileName.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? fileName : fileName.substr(cut + 1));
}

std::optional<std::string> reportPath(std::string_view fileName, std::string_view extension) {
  std::string element = reduceFileName(fileName);
  element += extension;
  // The extension comes from the caller's code, but a separator or NUL in it
  // would break the same promise.
  if (element.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  if (element.empty() || element == "." || element == "..") return std::nullopt;
  return "generated_files/" + element;
}

}  // namespace todo
