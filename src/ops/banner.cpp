/*
 * Lays out the framed start-up text as one string and hands it to stdout in a single call. Each
 * row is kept twice, plain and with escapes, because escapes take bytes but no columns: the plain
 * text gives the widths, the other is printed. All rows are built before the first border, whose
 * length depends on the longest one.
 */
#include "ops/banner.h"

#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace todo::ops {

namespace {

// Columns a UTF-8 text takes: one per code point (the banner's texts hold no
// wide characters).
size_t columns(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a code point and add nothing, so the three bytes of "─"
  // count as one.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

std::string renderBanner(const BannerInfo& info, bool colour) {
  const std::string frame = colour ? "\x1b[36m" : "";
  const std::string title = colour ? "\x1b[1;97m" : "";
  const std::string value = colour ? "\x1b[32m" : "";
  const std::string reset = colour ? "\x1b[0m" : "";

  // Only the URL swaps the wildcard for the loopback address; the bound row keeps the address as
  // given.
  std::string host = info.address == "0.0.0.0" ? "127.0.0.1" : std::string(info.address);
  std::string port = std::to_string(info.port);
  // Each line as plain text (for its width) and as coloured text.
  struct Line {
    std::string plain, shown;
  };
  // Pads the left cell to 22 bytes, which equal columns while keys and values are ASCII. "handlers
  // " with "12" takes 9 + 1 + 2 = 12, so 10 blanks follow; a cell of 22 or more is not cut and
  // gets none.
  auto pair = [&](std::string_view k1, std::string v1, std::string_view k2, std::string v2) {
    std::string left = std::string(k1) + " " + v1;
    left.resize(std::max<size_t>(left.size(), 22), ' ');
    std::string plain = left + std::string(k2) + " " + v2;
    std::string shown = std::string(k1) + " " + value + v1 + reset +
                        std::string(left.size() - k1.size() - 1 - v1.size(), ' ') +
                        std::string(k2) + " " + value + v2 + reset;
    return Line{plain, shown};
  };
  std::string name = std::string(info.name) + " v" + std::string(info.version);
  std::string url = "http://" + host + ":" + port;
  std::string bound = "(bound on host " + std::string(info.address) + " and port " + port + ")";
  std::vector<Line> top = {
      {name, title + name + reset}, {url, value + url + reset}, {bound, bound}};
  std::vector<Line> bottom = {pair("handlers ", std::to_string(info.handlers), "processes", "1"),
                              pair("prefork  ", "disabled", "pid      ", std::to_string(info.pid))};

  size_t width = 0;
  for (const auto* lines : {&top, &bottom}) {
    for (const Line& l : *lines) width = std::max(width, columns(l.plain));
  }
  width += 4;  // two blanks either side

  auto row = [&](const Line& l) {
    // The subtraction cannot wrap, as width exceeds the longest row by 4: 37 columns give width 41
    // and 41 - 2 - 37 = 2 blanks on the right.
    return frame + "│" + reset + "  " + l.shown + std::string(width - 2 - columns(l.plain), ' ') +
           frame + "│" + reset + "\n";
  };
  std::string out = frame + "╭" + repeat("─", width) + "╮" + reset + "\n";
  for (const Line& l : top) out += row(l);
  out += frame + "├" + repeat("─", width) + "┤" + reset + "\n";
  for (const Line& l : bottom) out += row(l);
  out += frame + "╰" + repeat("─", width) + "╯" + reset + "\n";
  return out;
}

bool bannerWantsColour(const char* term, const char* noColour, bool stdoutIsTerminal) {
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  if (noColour != nullptr && std::string_view(noColour) == "1") return false;
  return stdoutIsTerminal;
}

void printBanner(std::string_view address, uint16_t port, size_t handlers) {
  BannerInfo info;
  info.version = TODO_VERSION;
  info.address = address;
  info.port = port;
  info.handlers = handlers;
  info.pid = static_cast<long>(getpid());
  std::string text = renderBanner(
      info,
      bannerWantsColour(std::getenv("TERM"), std::getenv("NO_COLOR"), isatty(STDOUT_FILENO) == 1));
  writeStdout(text);
}

}  // namespace todo::ops
