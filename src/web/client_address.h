// The address of the client a request comes from, when proxies stand in
// front of the service.
//
// A connection from a trusted proxy (TRUSTED_PROXIES) speaks for someone
// else: the client is the last hop of X-Forwarded-For that no trusted proxy
// added. From any other peer the header is the caller's own claim and is
// ignored: the peer itself is the client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "web/context.h"

namespace todo::web {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address ("::ffff:10.0.0.1")
// reads as the IPv4 address it maps.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first 4

  bool operator==(const IpAddress&) const = default;
};

// "10.0.0.1", "2001:db8::1", also "10.0.0.1:5678", "[2001:db8::1]" and
// "[2001:db8::1]:443" (forwarded hops may carry a port); surrounding blanks
// are ignored. nullopt for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The canonical text of `address` ("10.0.0.1", "2001:db8::1").
std::string toText(const IpAddress& address);

// A set of addresses and CIDR ranges, e.g. "127.0.0.1, 10.0.0.0/8, ::1".
class TrustedProxies {
 public:
  // Entries separated by commas or blanks; an empty text trusts nobody.
  // The failure names the first entry that is neither an address nor a
  // range with a prefix length that fits its family.
  static Result<TrustedProxies> parse(std::string_view list);

  bool empty() const { return ranges_.empty(); }
  bool contains(const IpAddress& address) const;

 private:
  struct Range {
    IpAddress base;  // with the bits past the prefix cleared
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The client's address for `c` as canonical text. The peer address
// (Context::PeerAddress()) unless the peer is in `trusted`: then the
// X-Forwarded-For headers (all of them, in order, as one list) are walked
// from the right, past hops that are themselves trusted, and the first
// untrusted hop is the client. A hop that is not an address ends the walk:
// the trusted hop that reported it (or the peer) is the answer, since only
// what trusted proxies wrote can be believed. With no untrusted hop at all,
// the leftmost trusted one is the answer. Safe on any thread; the access
// log and the log-in throttle both key clients by it.
std::string clientAddress(const Context& c, const TrustedProxies& trusted);
// The same with the proxies the server trusts (ServerOptions::trustedProxies);
// a Context no server serves trusts nobody.
std::string clientAddress(const Context& c);

}  // namespace todo::web
