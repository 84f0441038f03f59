/*
 * Turns a data-source string into a Dsn by cutting it from the outside in: parseDsn splits the
 * text at its last slash, parseServer reads the left part, and parseParams and percentDecode read
 * the right. Defaults for network and address are filled in last, once the written parts are
 * known. The first failure is returned at once and the partly filled Dsn is dropped. host() and
 * port() later take the finished address apart again.
 */
#include "sql/dsn.h"

#include <algorithm>

#include "common/text.h"

namespace todo::sql {
namespace {

Status invalid(std::string text) { return Status::Failure(std::move(text)); }

Result<bool> readBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return invalid("invalid bool value: " + std::string(v));
}

// Empty pieces are kept: "a,,b" gives three entries, and an empty value gives one empty string
// rather than an empty list.
std::vector<std::string> splitCommas(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    out.emplace_back(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Status parseParams(Dsn& dsn, std::string_view params) {
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    // Moves past the pair before looking at it, so the continue below cannot meet the same pair
    // again. When a name is repeated, the later value replaces the earlier one.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // not a name=value pair
    std::string_view name = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    if (name == "charset") {
      dsn.charsets = splitCommas(value);
    } else if (name == "parseTime") {
      auto b = readBool(value);
      if (!b.ok()) return b.status();
      dsn.parseTime = *b;
    } else if (name == "loc") {
      auto decoded = percentDecode(value);
      if (!decoded.ok()) return decoded.status();
      dsn.locName = std::move(decoded).value();
      auto zone = Zone::byName(dsn.locName);
      if (!zone) return invalid("unknown time zone " + dsn.locName);
      dsn.loc = *zone;
    }
  }
  return Status::Ok();
}

// Gives a tcp address without a port the default one; IPv6 literals are
// bracketed first.
std::string withDefaultPort(const std::string& address) {
  // The address must not be empty, because front() needs a character; parseDsn handles the empty
  // case itself.
  if (address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':') {
      return address;
    }
    return address + ":3306";
  }
  // One colon is read as host:port and left alone. Two or more mean an unbracketed IPv6 literal,
  // so "::1" becomes "[::1]:3306"; a port written after such a literal counts as part of it.
  size_t colons = std::count(address.begin(), address.end(), ':');
  if (colons == 1) return address;
  if (colons > 1) return "[" + address + "]:3306";
  return address + ":3306";
}

// The part before the database name: [user[:password]@][network[(address)]].
Status parseServer(std::string_view server, Dsn& dsn) {
  size_t at = server.rfind('@');
  size_t netStart = 0;
  if (at != std::string_view::npos) {
    std::string_view cred = server.substr(0, at);
    size_t colon = cred.find(':');
    // Without a colon, npos makes substr take the whole text as the user, and the password stays
    // empty.
    dsn.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(cred.substr(colon + 1));
    netStart = at + 1;
  }
  std::string_view net = server.substr(netStart);
  size_t open = net.find('(');
  if (open != std::string_view::npos) {
    std::string_view rest = net.substr(open + 1);
    if (rest.empty() || rest.back() != ')') {
      // A "/" inside a parameter value moved the split point into the
      // parameters, past the address's closing parenthesis.
      if (rest.find(')') != std::string_view::npos) {
        return invalid("invalid DSN: did you forget to escape a param value?");
      }
      return invalid("invalid DSN: network address not terminated (missing closing brace)");
    }
    // For "tcp(db:3307)" rest is "db:3307)", so the address becomes "db:3307" and net shrinks to
    // "tcp".
    dsn.address = std::string(rest.substr(0, rest.size() - 1));
    net = net.substr(0, open);
  }
  dsn.network = std::string(net);
  return Status::Ok();
}

}  // namespace

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A cut-off escape such as "%4" gives -1 here, and lo is then -1 too without reading past
      // the end.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
      if (lo < 0) return invalid("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      // For "%2F" hi is 2 and lo is 15, which makes 47, the code of "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Dsn> parseDsn(std::string_view text) {
  Dsn dsn;
  // The search covers the parameters too, so a slash in a value must be written %2F. With
  // "tcp(h:1)/db?loc=Europe/Paris" the server part would run up to "Europe", and parseServer
  // rejects it.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    if (!text.empty())
      return invalid("invalid DSN: missing the slash separating the database name");
    // Empty text is valid: it has no server part and no database, and the defaults below apply.
    slash = 0;
  } else if (slash > 0) {
    if (Status st = parseServer(text.substr(0, slash), dsn); !st.ok()) return st;
  }

  std::string_view tail = text.empty() ? text : text.substr(slash + 1);
  size_t q = tail.find('?');
  if (q != std::string_view::npos) {
    if (Status st = parseParams(dsn, tail.substr(q + 1)); !st.ok()) return st;
    tail = tail.substr(0, q);
  }
  // Decoded only after the "?" was found, so an escaped %3F stays part of the database name.
  auto db = percentDecode(tail);
  if (!db.ok()) {
    return invalid("invalid dbname \"" + std::string(tail) + "\": " + db.status().message());
  }
  dsn.database = std::move(db).value();

  // The network must be settled first, since it decides which default the address gets.
  if (dsn.network.empty()) dsn.network = "tcp";
  if (dsn.network == "tcp") {
    dsn.address = dsn.address.empty() ? "127.0.0.1:3306" : withDefaultPort(dsn.address);
  } else if (dsn.network == "unix") {
    if (dsn.address.empty()) dsn.address = "/tmp/mysql.sock";
  } else {
    return invalid("unknown network " + dsn.network);
  }
  return dsn;
}

std::string Dsn::host() const {
  // The last colon is the one before the port, as withDefaultPort brackets bare IPv6 literals:
  // "[::1]:3306" gives "[::1]", then "::1".
  size_t colon = address.rfind(':');
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

unsigned Dsn::port() const {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 3306;
  // Text after the colon that is not a whole number gives 0.
  return parseWholeNumber<unsigned>(std::string_view(address).substr(colon + 1)).value_or(0);
}

}  // namespace todo::sql
