// The log-in throttle over real HTTP against the real store: the back-off of
// a guessed account, the client budget behind a proxy, and sprays that must
// not grow its tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "service_fixture.h"
#include "support/json_field.h"

namespace todo::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The service's routes over the fixture's store, with a throttle of the
// test's own settings.
struct ThrottledService {
  // Two hashing threads wherever the test runs, for the bound below.
  explicit ThrottledService(ThrottleOptions options, std::string_view trustedProxies = "")
      : throttle(std::move(options)),
        app(web::ServerOptions{
            .hashing = {.inFlight = 2},
            .trustedProxies = web::TrustedProxies::parse(trustedProxies).value()}) {
    ServiceEnvironment::get();  // the store and the signing key
    SetupRoutes(app, throttle);
    EXPECT_TRUE(app.Start("127.0.0.1", 0).ok());
  }
  HttpResponse post(std::string_view path, const std::string& body, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = request(app.Port(), "POST", path, body, headers);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(HttpResponse{});
  }
  HttpResponse logIn(const std::string& email, const std::string& password, Headers headers = {}) {
    return post("/api/user/login", R"({"email":")" + email + R"(","password":")" + password + "\"}",
                std::move(headers));
  }
  uint64_t hashingTasks() const { return app.Load(web::Work::kHashing).ran; }

  LoginThrottle throttle;
  web::App app;
};

void registerUser(ThrottledService& s, const std::string& email, const std::string& password) {
  HttpResponse r = s.post("/api/user/create", R"({"first_name":"Ada","last_name":"Lovelace",)"
                                              R"("email":")" +
                                                  email + R"(","password":")" + password + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
}

// A 429 of the throttle: a wait of at least a second, the fixed message, no token.
void expectThrottled(const HttpResponse& r, std::string_view message) {
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_GE(std::stoi(r.header("Retry-After").empty() ? "0" : r.header("Retry-After")), 1);
  EXPECT_EQ(jsonField(r.body, "responseCode"), "0");
  EXPECT_EQ(jsonField(r.body, "responseMessage"), message);
  EXPECT_EQ(r.body.find("token"), std::string::npos) << r.body;
}

TEST(LogInThrottle, FiveWrongPasswordsThenTheAccountWaitsEvenForTheRightOne) {
  ThrottledService s(ThrottleOptions{});
  registerUser(s, "guessed@example.com", "right");
  registerUser(s, "bystander@example.com", "other");

  for (int i = 0; i < 5; ++i) {
    HttpResponse wrong = s.logIn("guessed@example.com", "wrong");
    ASSERT_EQ(wrong.status, 401) << "attempt " << i << ": " << wrong.body;
    EXPECT_EQ(
        wrong.body,
        R"({"responseCode":0,"responseMessage":"Invalid username or password. Please try again"})");
  }
  // Refused after its look-up, before the hash (ManyGuessesAtOnce counts
  // the hashes); the right password changes nothing.
  HttpResponse right = s.logIn("guessed@example.com", "right");
  expectThrottled(right, kAccountThrottledMessage);
  // Known now to name a cooling account, the e-mail is refused on the I/O
  // thread: no worker of either class runs for it.
  const uint64_t lookUpsBefore = s.app.Load(web::Work::kStore).ran;
  const uint64_t hashingBefore = s.hashingTasks();
  expectThrottled(s.logIn("guessed@example.com", "wrong"), kAccountThrottledMessage);
  EXPECT_EQ(s.app.Load(web::Work::kStore).ran, lookUpsBefore);
  EXPECT_EQ(s.hashingTasks(), hashingBefore) << "a refused log-in reached the hashing threads";
  EXPECT_EQ(s.throttle.refusedForAccount(), 2u);

  EXPECT_EQ(s.logIn("bystander@example.com", "other").status, 200);
  EXPECT_EQ(s.logIn("nobody@example.com", "x").status, 404);

  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(right.header("Retry-After"))));
  HttpResponse after = s.logIn("guessed@example.com", "right");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_FALSE(jsonField(after.body, "token").empty());
  // The count starts again: five more failures are answered 401.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.logIn("guessed@example.com", "wrong").status, 401);
  expectThrottled(s.logIn("guessed@example.com", "right"), kAccountThrottledMessage);
}

// Clients behind the trusted loopback proxy, as the throttle tells them apart.
const Headers kGuesserA = {{"X-Forwarded-For", "203.0.113.10"}};
const Headers kGuesserB = {{"X-Forwarded-For", "203.0.113.11"}};
const Headers kOwner = {{"X-Forwarded-For", "198.51.100.20"}};

TEST(LogInThrottle, GuessersCoolDownAloneAndTheOwnerStillLogsIn) {
  ThrottleOptions options;
  options.firstDelay = std::chrono::seconds(30);  // no second chance while the test runs
  ThrottledService s(options, "127.0.0.1");
  registerUser(s, "owned@example.com", "right");
  for (const Headers& guesser : {kGuesserA, kGuesserB}) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(s.logIn("owned@example.com", "wrong", guesser).status, 401) << i;
    }
  }
  // The first refusal comes after a look-up, which remembers the e-mail.
  expectThrottled(s.logIn("owned@example.com", "wrong", kGuesserA), kAccountThrottledMessage);
  const uint64_t hashed = s.hashingTasks();
  for (int round = 0; round < 3; ++round) {
    for (const Headers& guesser : {kGuesserA, kGuesserB}) {
      expectThrottled(s.logIn("owned@example.com", "wrong", guesser), kAccountThrottledMessage);
      expectThrottled(s.logIn("owned@example.com", "right", guesser), kAccountThrottledMessage);
    }
    HttpResponse owner = s.logIn("owned@example.com", "right", kOwner);
    ASSERT_EQ(owner.status, 200) << round << ": " << owner.body;
    EXPECT_FALSE(jsonField(owner.body, "token").empty());
  }
  EXPECT_EQ(s.hashingTasks(), hashed + 3) << "only the owner's log-ins left the I/O thread";
}

TEST(LogInThrottle, FailuresFromAllAddressesTogetherCoolTheWholeAccount) {
  ThrottleOptions options;
  options.accountFailuresBeforeDelay = 8;
  options.firstDelay = std::chrono::seconds(30);
  ThrottledService s(options, "127.0.0.1");
  registerUser(s, "spread@example.com", "right");
  for (int i = 0; i < 8; ++i) {
    // Four each: below the pair's count of five.
    const Headers from = {{"X-Forwarded-For", "203.0.113." + std::to_string(20 + i % 2)}};
    ASSERT_EQ(s.logIn("spread@example.com", "wrong", from).status, 401) << i;
  }
  expectThrottled(s.logIn("spread@example.com", "right", kOwner), kAccountThrottledMessage);
  EXPECT_GE(std::stoi(s.logIn("spread@example.com", "right", kOwner).header("Retry-After")), 29);
}

TEST(LogInThrottle, AScanOfUnknownEmailsIsSlowedPerClient) {
  ThrottleOptions options;
  options.firstDelay = std::chrono::seconds(30);
  ThrottledService s(options, "127.0.0.1");
  registerUser(s, "known@example.com", "right");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.logIn("scan" + std::to_string(i) + "@example.com", "x", kGuesserA).status, 404);
  }
  // Refused on the I/O thread now, whatever the e-mail: no look-up, no hash.
  const uint64_t lookUps = s.hashingTasks();
  expectThrottled(s.logIn("scan5@example.com", "x", kGuesserA), kAccountThrottledMessage);
  expectThrottled(s.logIn("known@example.com", "right", kGuesserA), kAccountThrottledMessage);
  EXPECT_EQ(s.hashingTasks(), lookUps);
  EXPECT_EQ(s.logIn("scan5@example.com", "x", kGuesserB).status, 404) << "another client";
  EXPECT_EQ(s.logIn("known@example.com", "right", kOwner).status, 200);
  EXPECT_EQ(s.throttle.unknownEmailEntries(), 2u) << "one per client, none per e-mail";
}

TEST(LogInThrottle, ARefusalOnTheIoThreadWaitsItsDelayWhileOthersAreServed) {
  ThrottleOptions options;
  options.clientRate = RequestRate{1, std::chrono::hours(1)};
  options.refusalDelay = std::chrono::seconds(3);
  ThrottledService s(options);
  const std::string body = R"({"email":"held@x.org","password":"x"})";
  const std::string login =
      "POST /api/user/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpConnection guesser(s.app.Port());
  ASSERT_EQ(guesser.exchange(login)->status, 404);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(guesser.send(login));
  // Meanwhile the same server answers another client, and the refusal is
  // still held.
  auto other = request(s.app.Port(), "GET", "/");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 200);
  EXPECT_FALSE(guesser.read(false, 0).has_value()) << "the refusal went out at once";
  auto refused = guesser.read();
  ASSERT_TRUE(refused.has_value());
  expectThrottled(*refused, kClientThrottledMessage);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  EXPECT_EQ(guesser.exchange(login)->status, 429) << "the connection serves on";
}

TEST(LogInThrottle, ManyGuessesAtOnceSpendOneHashPerDelay) {
  ThrottleOptions options;
  options.failuresBeforeDelay = 2;
  options.firstDelay = std::chrono::seconds(30);  // no second chance while the test runs
  ThrottledService s(options);
  registerUser(s, "crowd@example.com", "right");
  std::vector<std::thread> guessers;
  std::atomic<int> hashed{0};
  for (int t = 0; t < 8; ++t) {
    guessers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (s.logIn("crowd@example.com", "wrong").status == 401) ++hashed;
      }
    });
  }
  for (std::thread& t : guessers) t.join();
  // Only an attempt that was verified answers 401: every 429 was refused
  // before its hash. Two free failures; with two hashing threads one more
  // attempt at most can start between the first failure and the second.
  EXPECT_GE(hashed.load(), 2);
  EXPECT_LE(hashed.load(), 3);
}

TEST(LogInThrottle, ForwardedClientsBehindATrustedProxyHaveBudgetsOfTheirOwn) {
  ThrottleOptions options;
  options.clientRate = RequestRate{2, std::chrono::hours(1)};
  ThrottledService s(std::move(options), "127.0.0.1");
  const Headers first = {{"X-Forwarded-For", "203.0.113.1"}};
  const Headers second = {{"X-Forwarded-For", "198.51.100.7, 203.0.113.2"}};

  EXPECT_EQ(s.logIn("nobody@example.com", "x", first).status, 404);
  EXPECT_EQ(s.post("/api/user/create", "{}", first).status, 400) << "registration counts too";
  HttpResponse refused = s.logIn("nobody@example.com", "x", first);
  expectThrottled(refused, kClientThrottledMessage);
  EXPECT_GE(std::stoi(refused.header("Retry-After")), 1700) << "two an hour: half an hour each";
  expectThrottled(s.post("/api/user/create", "{}", first), kClientThrottledMessage);

  EXPECT_EQ(s.logIn("nobody@example.com", "x", second).status, 404);
  EXPECT_EQ(s.logIn("nobody@example.com", "x", second).status, 404);
  expectThrottled(s.logIn("nobody@example.com", "x", second), kClientThrottledMessage);
  EXPECT_EQ(s.throttle.refusedForClient(), 3u);
}

TEST(LogInThrottle, AnUntrustedPeersForwardedForIsIgnored) {
  ThrottleOptions options;
  options.clientRate = RequestRate{2, std::chrono::hours(1)};
  ThrottledService s(std::move(options), "10.0.0.0/8");
  EXPECT_EQ(s.logIn("nobody@example.com", "x", {{"X-Forwarded-For", "203.0.113.1"}}).status, 404);
  EXPECT_EQ(s.logIn("nobody@example.com", "x", {{"X-Forwarded-For", "203.0.113.2"}}).status, 404);
  expectThrottled(s.logIn("nobody@example.com", "x", {{"X-Forwarded-For", "203.0.113.3"}}),
                  kClientThrottledMessage);
}

TEST(LogInThrottle, ASprayOfAddressesAndEmailsLeavesTheTablesAtTheirBound) {
  ThrottleOptions options;
  options.tableSize = 64;
  options.clientRate = RequestRate{1, std::chrono::hours(1)};
  ThrottledService s(std::move(options), "127.0.0.1");
  registerUser(s, "sprayed@example.com", "right");  // from the peer's own budget
  for (int i = 0; i < 1500; ++i) {
    const std::string address = "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    HttpResponse r =
        s.logIn("spray" + std::to_string(i) + "@example.com", "x", {{"X-Forwarded-For", address}});
    ASSERT_EQ(r.status, 404) << i << ": " << r.body;
  }
  EXPECT_LE(s.throttle.clientEntries(), 64u);
  EXPECT_LE(s.throttle.unknownEmailEntries(), 64u);
  EXPECT_EQ(s.throttle.pairEntries() + s.throttle.accountEntries() + s.throttle.emailEntries(), 0u)
      << "unknown e-mails leave nothing behind but their clients' counts";
}

}  // namespace
}  // namespace todo::testing
