// Fuzz target for the data-source name reader and its percent-decoding.
// Checks, beyond "no crash":
//   - a failure carries a text; an accepted name has network tcp or unix and
//     a tcp address always carries its port;
//   - any bytes percent-encoded (every byte as %XX) decode back to themselves,
//     and an accepted name whose database is re-encoded that way reads back
//     with the same database.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "sql/dsn.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encodeAll(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = todo::sql::percentDecode(encodeAll(text));
  check(decoded.ok() && *decoded == text);
  auto raw = todo::sql::percentDecode(text);
  if (!raw.ok()) check(!raw.status().message().empty());

  auto parsed = todo::sql::parseDsn(text);
  if (!parsed.ok()) {
    check(!parsed.status().ok() && !parsed.status().message().empty());
    return 0;
  }
  const todo::sql::Dsn& dsn = *parsed;
  check(dsn.network == "tcp" || dsn.network == "unix");
  if (dsn.network == "tcp") {
    check(dsn.address.find(':') != std::string::npos);
    (void)dsn.host();
    (void)dsn.port();
  }
  // Swap the database for its full encoding: same reading.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return 0;
  size_t query = text.find('?', slash);
  std::string again = std::string(text.substr(0, slash + 1)) + encodeAll(dsn.database) +
                      std::string(query == std::string_view::npos ? "" : text.substr(query));
  auto reparsed = todo::sql::parseDsn(again);
  check(reparsed.ok());
  check(reparsed->database == dsn.database);
  return 0;
}
