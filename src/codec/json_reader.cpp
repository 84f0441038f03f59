#include "codec/json_reader.h"

#include <cstring>

namespace todo {
namespace {

bool isHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-16 unit of a \uXXXX escape at text[i], if there is one there.
bool escapedUnitAt(std::string_view text, size_t i, unsigned& unit) {
  // The size test comes first because the pair check asks about i + 6, which may lie past the end.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int v = hexValue(text[k]);
    if (v < 0) return false;
    unit = unit * 16 + static_cast<unsigned>(v);
  }
  return true;
}

}  // namespace

size_t nextLoneSurrogateEscape(std::string_view text, size_t from) {
  for (size_t i = text.find('\\', from); i != std::string_view::npos; i = text.find('\\', i)) {
    unsigned unit = 0, next = 0;
    if (!escapedUnitAt(text, i, unit)) {
      i += 2;  // a one-character escape (or a syntax error the reader reports)
    } else if (isHighSurrogate(unit) && escapedUnitAt(text, i + 6, next) && isLowSurrogate(next)) {
      i += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      return i;
    } else {
      i += 6;
    }
    if (i >= text.size()) break;
  }
  return std::string_view::npos;
}

void replaceLoneSurrogateEscapes(char* text, size_t size) {
  const std::string_view view(text, size);
  for (size_t i = nextLoneSurrogateEscape(view, 0); i != std::string_view::npos;
       i = nextLoneSurrogateEscape(view, i + 6)) {
    // Four hex digits over four in the middle of the text: no terminator.
    std::memcpy(text + i + 2, "fffd", 4);  // NOLINT(bugprone-not-null-terminated-result)
  }
}

std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  size_t i = nextLoneSurrogateEscape(text, 0);
  if (i == std::string_view::npos) return std::nullopt;
  std::string copy(text);
  replaceLoneSurrogateEscapes(copy.data() + i, copy.size() - i);
  return copy;
}

}  // namespace todo
