// Trusted proxies and the client address they report.

#include "web/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace todo::web {
namespace {

// Checks the steps that lead to a client's address: parseIpAddress reads one address from text,
// TrustedProxies holds the addresses and ranges that count as proxies, and clientAddress combines
// these with the request's peer and its X-Forwarded-For headers. Each test runs through a table of
// cases and names the failing input in its message.
TEST(ParseIpAddress, ReadsBareBracketedAndPortedFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  // Accepted forms lose surrounding blanks, brackets and port, and IPv6 comes out shortened and in
  // lower case. An IPv4 address mapped into IPv6 (::ffff:) becomes plain IPv4, while brackets
  // around IPv4 are refused.
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {" 10.1.2.3\t", "10.1.2.3"},
      {"10.1.2.3:8080", "10.1.2.3"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"", nullptr},
      {"unknown", nullptr},
      {"10.1.2", nullptr},
      {"10.1.2.3.4", nullptr},
      {"256.1.2.3", nullptr},
      {"10.1.2.3:", nullptr},
      {"10.1.2.3:http", nullptr},
      {"[10.1.2.3]", nullptr},
      {"[2001:db8::1", nullptr},
      {"[2001:db8::1]x", nullptr},
      {"2001:db8::1::2", nullptr},
      {"_hidden", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<IpAddress> parsed = parseIpAddress(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // Must be an ASSERT, as the next line dereferences the optional.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(toText(*parsed), c.canonical) << c.text;
    }
  }
}

TEST(TrustedProxies, MatchAddressesAndRangesOfTheirOwnFamily) {
  // The list deliberately mixes its separators: comma with space, space alone, and comma alone.
  Result<TrustedProxies> trusted = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8 fd00::/8,::1");
  ASSERT_TRUE(trusted.ok()) << trusted.status().message();
  struct Case {
    const char* address;
    bool trusted;
  };
  // An entry without a prefix length matches only itself, and fd00::/8 compares just the first 8
  // bits, so fd12 is inside and fe00 outside. The ::ffff: form is matched as IPv4; the last
  // address lacks the ffff, stays IPv6 and misses the IPv4 range.
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.0.0.2", false},
                                         {"10.255.0.9", true},
                                         {"11.0.0.1", false},
                                         {"fd12::5", true},
                                         {"fe00::1", false},
                                         {"::1", true},
                                         {"::ffff:10.0.0.1", true},
                                         {"::10.0.0.1", false}}) {
    EXPECT_EQ(trusted->contains(*parseIpAddress(c.address)), c.trusted) << c.address;
  }
  // An empty list is valid and trusts nobody.
  EXPECT_TRUE(TrustedProxies::parse("")->empty());
  EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0")->contains(*parseIpAddress("8.8.8.8")));
  // A /31 ignores the last bit, so a range written with final number 3 covers 2 and 3: the written
  // address need not be the first of its range.
  EXPECT_TRUE(TrustedProxies::parse("10.1.2.3/31")->contains(*parseIpAddress("10.1.2.2")));
  // Each bad entry follows a good one, to show that a single mistake refuses the whole list and
  // that the message quotes the culprit.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "proxy.local",
                          "10.0.0.1:80", "10.0.0.0/8x"}) {
    Result<TrustedProxies> refused = TrustedProxies::parse(std::string("127.0.0.1,") + bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.status().message().find(bad), std::string::npos)
        << refused.status().message();
  }
}

TEST(ClientAddress, TakesTheLastUntrustedForwardedHopOnlyFromATrustedPeer) {
  TrustedProxies trusted = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8").value();
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // X-Forwarded-For headers, in order
    const char* client;
  };
  // The hops are read from the right: trusted ones are skipped and the first untrusted one is the
  // client. If all are trusted, the leftmost is taken. An empty or unreadable item ends the walk
  // at the last hop accepted, which is the peer itself if there was none.
  const Case cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      // A client's own header comes first; the proxy's last word counts.
      {"127.0.0.1", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
      {"127.0.0.1", {"198.51.100.1", "203.0.113.5"}, "203.0.113.5"},
      {"127.0.0.1", {"203.0.113.5, 10.0.0.7"}, "203.0.113.5"},
      {"127.0.0.1", {"[2001:db8::9]:5000"}, "2001:db8::9"},
      // Malformed: the trusted hop that reported it is all that is known.
      {"127.0.0.1", {"garbage, 10.0.0.7"}, "10.0.0.7"},
      {"127.0.0.1", {"203.0.113.5,,10.0.0.7"}, "10.0.0.7"},
      {"127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"10.0.0.8, 10.0.0.7"}, "10.0.0.8"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      // An untrusted peer's header is its own claim.
      {"198.51.100.9", {"203.0.113.5"}, "198.51.100.9"},
      {"::1", {"203.0.113.5"}, "::1"},
  };
  for (const Case& c : cases) {
    // A fresh context for each case keeps headers from piling up across cases.
    Context ctx;
    ctx.SetPeerAddress(c.peer);
    // Adding the values one by one keeps them as separate headers, which must give the same answer
    // as one comma-separated list.
    for (const char* value : c.forwarded) ctx.AddRequestHeader("X-Forwarded-For", value);
    EXPECT_EQ(clientAddress(ctx, trusted), c.client)
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.back());
  }
  Context ctx;
  ctx.SetPeerAddress("127.0.0.1");
  ctx.AddRequestHeader("x-forwarded-for", "203.0.113.5");
  // With an empty set even a loopback peer is not believed, so its header is ignored.
  EXPECT_EQ(clientAddress(ctx, TrustedProxies{}), "127.0.0.1") << "nobody trusted";
}

}  // namespace
}  // namespace todo::web
