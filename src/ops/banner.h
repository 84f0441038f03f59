// The start-up banner printed once the server listens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace todo::ops {

struct BannerInfo {
  std::string_view name = "todo-api";
  std::string_view version;
  std::string_view address;  // the bound IPv4 address, e.g. "0.0.0.0"
  uint16_t port = 0;
  size_t handlers = 0;
  long pid = 0;
};

// The framed banner: name and version, the local URL (127.0.0.1 when bound on
// all addresses), the bound host and port, handler count, one process,
// pre-forking off and the process id. `colour` adds terminal escapes.
std::string renderBanner(const BannerInfo& info, bool colour);

// Colour unless TERM is "dumb", NO_COLOR is "1" or stdout is not a terminal;
// `term` and `noColour` are those variables (null when unset).
bool bannerWantsColour(const char* term, const char* noColour, bool stdoutIsTerminal);

// Writes the banner to stdout in one piece and flushes it.
void printBanner(std::string_view address, uint16_t port, size_t handlers);

}  // namespace todo::ops
