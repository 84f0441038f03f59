// Small helpers shared by the hardening tests: reading members out of compact
// JSON answers, building raw requests, and the process's memory figures.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "support/json_field.h"
#include "support/run_command.h"

namespace todo::testing {

// A complete POST request in wire form; keep-alive unless `close`.
inline std::string rawPost(std::string_view path, std::string_view body,
                           std::string_view token = "", std::string_view extraHeaders = "",
                           bool close = false) {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + std::string(token) + "\r\n";
  r += extraHeaders;
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// A value in kB from /proc/self/status ("VmHWM", "VmRSS").
inline long procStatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
inline bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Starts a new peak: VmHWM reads as the current VmRSS afterwards.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace todo::testing
