/*
 * Finds the address a request came from when proxies may stand in between. Text is parsed into an
 * IpAddress, with IPv4-mapped IPv6 reduced to plain IPv4 so that both spellings compare equal.
 * TrustedProxies holds address ranges in that same form. clientAddress starts at the connection's
 * peer and, only if that is trusted, follows X-Forwarded-For from the nearest hop outwards until
 * it meets an address outside the ranges.
 */
#include "web/client_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/text.h"

namespace todo::web {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// inet_pton wants a C string; an address is at most 45 characters.
std::optional<IpAddress> parseBare(std::string_view text) {
  char buffer[64];
  // Leaves room for the terminating zero; longer text is refused, not cut short.
  if (text.empty() || text.size() >= sizeof(buffer)) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress out;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buffer, out.bytes.data()) != 1) return std::nullopt;
    return out;
  }
  if (inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The mapped form's last four bytes move to the front, where inet_pton puts an IPv4 address, and
  // the rest is zeroed. v6 stays false, so the result matches IPv4 ranges.
  if (std::memcmp(out.bytes.data(), kMapped, sizeof(kMapped)) == 0) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::memset(out.bytes.data() + 4, 0, 12);
    return out;
  }
  out.v6 = true;
  return out;
}

bool allDigits(std::string_view s) {
  // Five digits are enough for a port; the callers drop its value and need only its shape.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the first `prefix` bits of a and b agree.
bool samePrefix(const IpAddress& a, const IpAddress& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // For a prefix of 128, whole is 16, so returning here avoids reading a byte past the address.
  if (rest == 0) return true;
  // A prefix of 12 gives one whole byte and 4 bits, so the mask is 0xf0: second bytes 16 and 31
  // agree, 16 and 32 do not.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  text = trim(text);
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    // After the bracket comes either nothing or a colon with a port, as in "[fd00::1]:443".
    if (!after.empty() && !(after.front() == ':' && allDigits(after.substr(1)))) {
      return std::nullopt;
    }
    std::optional<IpAddress> inside = parseBare(text.substr(1, close - 1));
    if (!inside || !inside->v6) return std::nullopt;
    return inside;
  }
  // One colon: an IPv4 address and a port. More: an IPv6 address.
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!allDigits(text.substr(colon + 1))) return std::nullopt;
    std::optional<IpAddress> v4 = parseBare(text.substr(0, colon));
    if (!v4 || v4->v6) return std::nullopt;
    return v4;
  }
  return parseBare(text);
}

std::string toText(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN];
  const char* text =
      inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof(buffer));
  return text == nullptr ? std::string() : std::string(text);
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(pos, end - pos);
    pos = end + 1;
    // Two separators in a row, such as a comma and a blank, leave an empty entry between them.
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    // A range is written bare ("10.0.0.0/8", "fd00::/8"), never with a port.
    std::optional<IpAddress> base = parseBare(entry.substr(0, slash));
    Range range;
    bool usable = base.has_value();
    if (usable) {
      range.base = *base;
      // An address without a slash is a range of full length, which matches just itself.
      range.prefix = base->v6 ? 128 : 32;
      if (slash != std::string_view::npos) {
        std::optional<int> bits = parseWholeNumber<int>(entry.substr(slash + 1));
        usable = bits && *bits >= 0 && *bits <= range.prefix;
        if (usable) range.prefix = *bits;
      }
    }
    // One bad entry fails the whole list, so a typing mistake is reported instead of silently
    // narrowing the trusted set.
    if (!usable) {
      return Status::Failure(quoteForMessage(entry) +
                             " is neither an address nor a range such as 10.0.0.0/8 or fd00::/8");
    }
    proxies.ranges_.push_back(range);
  }
  return proxies;
}

bool TrustedProxies::contains(const IpAddress& address) const {
  for (const Range& range : ranges_) {
    if (range.base.v6 == address.v6 && samePrefix(range.base, address, range.prefix)) return true;
  }
  return false;
}

std::string clientAddress(const Context& c) {
  const TrustedProxies* trusted = c.GetTrustedProxies();
  return trusted != nullptr ? clientAddress(c, *trusted) : std::string(c.PeerAddress());
}

std::string clientAddress(const Context& c, const TrustedProxies& trusted) {
  const std::string_view peer = c.PeerAddress();
  if (trusted.empty()) return std::string(peer);
  std::optional<IpAddress> hop = parseIpAddress(peer);
  // The header is read only when a trusted proxy delivered it; from anyone else it could hold
  // whatever the sender chose.
  if (!hop || !trusted.contains(*hop)) return std::string(peer);

  // The headers in order make one list; walk it from its right end.
  std::vector<std::string_view> headers = c.GetAll("X-Forwarded-For");
  IpAddress reporter = *hop;  // the nearest trusted hop so far
  for (size_t h = headers.size(); h-- > 0;) {
    std::string_view list = headers[h];
    while (true) {
      const size_t comma = list.rfind(',');
      const std::string_view entry =
          comma == std::string_view::npos ? list : list.substr(comma + 1);
      // An empty entry next to a comma goes on to the parser, fails there and ends the walk. Only
      // a blank rest without a comma, such as an empty header, is passed over.
      if (!trim(entry).empty() || comma != std::string_view::npos) {
        std::optional<IpAddress> address = parseIpAddress(entry);
        // Nothing left of an unreadable entry can be relied on, so the answer is the last trusted
        // hop reached.
        if (!address) return toText(reporter);
        if (!trusted.contains(*address)) return toText(*address);
        reporter = *address;
      }
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  // Every hop was trusted, so the farthest one stands for the client; without entries that is the
  // peer itself.
  return toText(reporter);
}

}  // namespace todo::web
