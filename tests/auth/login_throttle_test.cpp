// The log-in throttle's tables on a clock the test moves.

#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace todo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Holds the time that the throttles read. The clock passed to each one captures this fixture, so
// advance() moves every throttle made here at once, and none may outlive the fixture. Time stands
// still between calls to advance(), which makes the expected waits exact.
class ThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle make(ThrottleOptions options = {}) {
    return LoginThrottle(std::move(options), [this] { return now_; });
  }
  void advance(milliseconds by) { now_ += by; }

  // A whole failed attempt as the log-in makes it: claim, then fail.
  static int64_t fail(LoginThrottle& t, int64_t user) {
    // A refused attempt returns its wait and records no failure, so waiting clients do not
    // lengthen their own delay.
    if (int64_t wait = t.claimAttempt(user).wait) return wait;
    t.recordFailure(user);
    return 0;
  }

  LoginThrottle::Clock::time_point now_{seconds(1'000'000)};
};

TEST_F(ThrottleTest, FiveFailuresAreFreeThenTheDelayDoublesUpToTheMaximum) {
  ThrottleOptions options;
  options.maxDelay = seconds(8);
  LoginThrottle t = make(options);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(t.accountWait(7), 0) << "failure " << i;
    ASSERT_EQ(fail(t, 7), 0);
  }
  // Cooling down: 1 s, then 2, 4, 8, 8 after each later failure.
  for (int64_t delay : {1, 2, 4, 8, 8}) {
    EXPECT_EQ(t.accountWait(7), delay);
    EXPECT_EQ(t.claimAttempt(7).wait, delay);
    advance(seconds(delay) - milliseconds(1));
    EXPECT_EQ(t.accountWait(7), 1) << "a part of a second left rounds up";
    advance(milliseconds(1));
    EXPECT_EQ(fail(t, 7), 0);
  }
  EXPECT_EQ(t.accountWait(8), 0) << "another account is untouched";
  // Five rounds with three calls each that were told to wait make 15; at least ten of them must
  // have been counted.
  EXPECT_GE(t.refusedForAccount(), 10u);
}

TEST_F(ThrottleTest, ASuccessResetsTheCountAndAnHourWithoutFailureForgetsIt) {
  LoginThrottle t = make();
  for (int i = 0; i < 4; ++i) fail(t, 1);
  t.recordSuccess(1);
  // Without the reset this would make eight failures, well past the five that are free.
  for (int i = 0; i < 4; ++i) fail(t, 1);
  EXPECT_EQ(t.accountWait(1), 0) << "the success started the count again";

  // This is the fifth failure since the success, so the first delay of one second begins.
  fail(t, 1);
  EXPECT_EQ(t.accountWait(1), 1);
  advance(std::chrono::hours(1));
  EXPECT_EQ(t.accountWait(1), 0);
  EXPECT_EQ(t.accountEntries(), 0u) << "forgotten, not merely expired";
  EXPECT_EQ(fail(t, 1), 0);
  EXPECT_EQ(t.accountWait(1), 0) << "one failure after the forgetting is the first of five";
}

TEST_F(ThrottleTest, PastTheThresholdOneAttemptPerDelayGoesThroughAtATime) {
  LoginThrottle t = make();
  for (int i = 0; i < 5; ++i) fail(t, 3);
  advance(seconds(1));
  // Many arrive together once the delay is over: the first claims the
  // attempt, the rest wait for what the next failure would impose.
  LoginThrottle::Attempt first = t.claimAttempt(3);
  EXPECT_EQ(first.wait, 0);
  EXPECT_TRUE(first.turn);
  // Five failures imposed 1 s, so a sixth would impose 2 s. The claim already holds the others
  // back for that long, before its own outcome is known.
  EXPECT_EQ(t.claimAttempt(3).wait, 2);
  EXPECT_EQ(t.accountWait(3), 2);
  // The claimed attempt had the right password.
  t.recordSuccess(3);
  EXPECT_EQ(t.claimAttempt(3).wait, 0);
  EXPECT_FALSE(t.claimAttempt(3).turn) << "below the threshold nobody needs a turn";
}

TEST_F(ThrottleTest, ARememberedEmailAnswersForItsAccountWhileItCoolsDown) {
  LoginThrottle t = make();
  int64_t id = 0;
  t.rememberEmail("a@example.com", 4);
  // The claim finds no cool-down for account 4 and drops the address, so it has to be remembered
  // again after the failures below.
  LoginThrottle::Attempt none = t.claimByEmail("a@example.com", &id);
  EXPECT_EQ(none.wait, 0) << "account 4 does not cool down";
  EXPECT_FALSE(none.turn);
  EXPECT_EQ(t.emailEntries(), 0u) << "so the e-mail is forgotten";
  for (int i = 0; i < 5; ++i) fail(t, 4);
  t.rememberEmail("a@example.com", 4);
  EXPECT_EQ(t.claimByEmail("a@example.com", &id).wait, 1);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(t.claimByEmail("A@example.com", &id).wait, 0) << "the exact text only";
  advance(seconds(1));
  // The delay is over: the first attempt takes the turn, the rest wait.
  LoginThrottle::Attempt first = t.claimByEmail("a@example.com", &id);
  EXPECT_EQ(first.wait, 0);
  EXPECT_TRUE(first.turn);
  EXPECT_GE(t.claimByEmail("a@example.com", &id).wait, 1);
  // Both ways in share one turn per account: a turn taken by e-mail also blocks a claim by account
  // id.
  EXPECT_GE(t.claimAttempt(4).wait, 1) << "the look-up's own claim waits too";
  t.recordSuccess(4);
  EXPECT_EQ(t.claimByEmail("a@example.com", &id).wait, 0);
  EXPECT_EQ(t.emailEntries(), 0u) << "a success forgets the e-mail at its next use";
  t.rememberEmail(std::string(400, 'x'), 4);
  EXPECT_EQ(t.emailEntries(), 0u) << "no slot for what cannot be an address";
}

TEST_F(ThrottleTest, ZeroFailuresTurnsTheBackOffOff) {
  ThrottleOptions options;
  options.failuresBeforeDelay = 0;
  LoginThrottle t = make(options);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(fail(t, 1), 0);
  EXPECT_EQ(t.accountEntries(), 0u);
}

TEST_F(ThrottleTest, TheClientBucketRefillsAtItsRateAndEachClientHasItsOwn) {
  ThrottleOptions options;
  options.clientRate = RequestRate{3, seconds(60)};  // one every 20 s
  LoginThrottle t = make(options);
  EXPECT_TRUE(t.limitsClients());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 0);
  // Three requests in 60 s refill one every 20 s, and no time has passed since the bucket was
  // emptied. After 15 s the wait is 5 s, and the refused calls do not push it back.
  EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 20);
  EXPECT_EQ(t.takeClientRequest("10.0.0.2"), 0);
  advance(seconds(15));
  EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 5);
  advance(seconds(5));
  EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 0);
  EXPECT_EQ(t.refusedForClient(), 2u);

  // The default options set no client rate, so client requests are not limited.
  EXPECT_FALSE(make().limitsClients());
  EXPECT_EQ(make().takeClientRequest("10.0.0.1"), 0);
}

TEST_F(ThrottleTest, SpraysOfAccountsOrAddressesStayWithinTheTableSize) {
  ThrottleOptions options;
  options.tableSize = 64;
  options.clientRate = RequestRate{1, seconds(3600)};
  LoginThrottle t = make(options);
  // The number is split into bytes so that each one gives its own address: 99,999 becomes
  // 10.1.134.159.
  for (int64_t i = 0; i < 100'000; ++i) {
    t.recordFailure(i);
    t.takeClientRequest("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                        "." + std::to_string(i & 255));
  }
  EXPECT_LE(t.accountEntries(), 64u);
  EXPECT_LE(t.clientEntries(), 64u);
  EXPECT_GE(t.accountEntries(), 32u) << "the shards together hold close to the bound";

  // The oldest go first: the account used last is still counted.
  for (int i = 0; i < 4; ++i) t.recordFailure(99'999);
  EXPECT_GT(t.accountWait(99'999), 0);
}

}  // namespace
}  // namespace todo
