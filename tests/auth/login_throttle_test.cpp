// The log-in throttle's tables on a clock the test moves.

#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace todo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives each test its own clock, which stands still until advance() moves it. Waits can so be
// compared exactly, without sleeping and without depending on how fast the test runs.
class ThrottleTest : public ::testing::Test {
 protected:
  // The lambda holds this and reads now_ at each call, so advance() also affects throttles made
  // earlier. The throttle must not outlive the fixture.
  LoginThrottle make(ThrottleOptions options = {}) {
    return LoginThrottle(std::move(options), [this] { return now_; });
  }
  void advance(milliseconds by) { now_ += by; }

  // A whole failed attempt as the log-in makes it: claim, then fail.
  static int64_t fail(LoginThrottle& t, int64_t user, std::string_view client = kGuesser) {
    // A refused claim returns its wait and records no failure, so calling fail() during a
    // cool-down does not raise the count. 0 means that the attempt went through and was counted.
    if (int64_t wait = t.claimAttempt(user, client).wait) return wait;
    t.recordFailure(user, client);
    return 0;
  }
  static constexpr std::string_view kGuesser = "203.0.113.9";
  static constexpr std::string_view kOwner = "198.51.100.1";

  LoginThrottle::Clock::time_point now_{seconds(1'000'000)};
};

TEST_F(ThrottleTest, FiveFailuresAreFreeThenTheDelayDoublesUpToTheMaximum) {
  ThrottleOptions options;
  options.maxDelay = seconds(8);
  LoginThrottle t = make(options);
  for (int i = 0; i < 5; ++i) {
    // The wait is read before each failure, so this holds with 0 to 4 failures on record. The
    // fifth failure, made in the last pass, starts the first delay.
    ASSERT_EQ(t.accountWait(7, kGuesser), 0) << "failure " << i;
    ASSERT_EQ(fail(t, 7), 0);
  }
  // Cooling down: 1 s, then 2, 4, 8, 8 after each later failure.
  for (int64_t delay : {1, 2, 4, 8, 8}) {
    EXPECT_EQ(t.accountWait(7, kGuesser), delay);
    EXPECT_EQ(t.claimAttempt(7, kGuesser).wait, delay);
    // With a delay of 4, 3.999 s pass and the 1 ms left is reported as 1. The next millisecond
    // ends the wait, and the failure after it sets the 8 that the following pass expects.
    advance(seconds(delay) - milliseconds(1));
    EXPECT_EQ(t.accountWait(7, kGuesser), 1) << "a part of a second left rounds up";
    advance(milliseconds(1));
    EXPECT_EQ(fail(t, 7), 0);
  }
  EXPECT_EQ(t.accountWait(8, kGuesser), 0) << "another account is untouched";
  // By now fifteen non-zero waits were answered, three in each of the five passes, so the count
  // must be at least this high.
  EXPECT_GE(t.refusedForAccount(), 10u);
}

TEST_F(ThrottleTest, ASuccessResetsTheCountAndAnHourWithoutFailureForgetsIt) {
  LoginThrottle t = make();
  // Four failures on each side of the success make eight, well past five, so a count that survived
  // the success would show up as a wait.
  for (int i = 0; i < 4; ++i) fail(t, 1);
  t.recordSuccess(1, kGuesser);
  for (int i = 0; i < 4; ++i) fail(t, 1);
  EXPECT_EQ(t.accountWait(1, kGuesser), 0) << "the success started the count again";

  // The fifth failure since the success, so the first delay of 1 s begins.
  fail(t, 1);
  EXPECT_EQ(t.accountWait(1, kGuesser), 1);
  advance(std::chrono::hours(1));
  EXPECT_EQ(t.accountWait(1, kGuesser), 0);
  EXPECT_EQ(t.accountEntries(), 0u) << "forgotten, not merely expired";
  // Had the five old failures survived the hour, this would be the sixth and impose a delay.
  EXPECT_EQ(fail(t, 1), 0);
  EXPECT_EQ(t.accountWait(1, kGuesser), 0)
      << "one failure after the forgetting is the first of five";
}

TEST_F(ThrottleTest, PastTheThresholdOneAttemptPerDelayGoesThroughAtATime) {
  LoginThrottle t = make();
  for (int i = 0; i < 5; ++i) fail(t, 3);
  advance(seconds(1));
  // Many arrive together once the delay is over: the first claims the
  // attempt, the rest wait for what the next failure would impose.
  LoginThrottle::Attempt first = t.claimAttempt(3, kGuesser);
  EXPECT_EQ(first.wait, 0);
  EXPECT_TRUE(first.turn);
  // The claim is charged as if it had already failed: a sixth failure would impose 2 s, so that is
  // what the others are told until the result is recorded.
  EXPECT_EQ(t.claimAttempt(3, kGuesser).wait, 2);
  EXPECT_EQ(t.accountWait(3, kGuesser), 2);
  // The claimed attempt had the right password.
  t.recordSuccess(3, kGuesser);
  // The success removes both the count and the claim, so the others no longer wait the 2 s.
  EXPECT_EQ(t.claimAttempt(3, kGuesser).wait, 0);
  EXPECT_FALSE(t.claimAttempt(3, kGuesser).turn) << "below the threshold nobody needs a turn";
}

TEST_F(ThrottleTest, ARememberedEmailAnswersForItsAccountAndClientWhileTheyCoolDown) {
  LoginThrottle t = make();
  int64_t id = 0;
  for (int i = 0; i < 5; ++i) fail(t, 4);
  t.rememberEmail("a@example.com", 4);
  // The e-mail leads to account 4 without a user look-up by the caller; id receives the account,
  // and the wait is that of the account and client pair.
  EXPECT_EQ(t.claimByEmail("a@example.com", kGuesser, &id).wait, 1);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(t.claimByEmail("A@example.com", kGuesser, &id).wait, 0) << "the exact text only";
  // The five failures belong to the pair of account 4 and the guesser. They are still below the
  // account-wide count, so another address gets through and needs no turn.
  LoginThrottle::Attempt owner = t.claimByEmail("a@example.com", kOwner, &id);
  EXPECT_EQ(owner.wait, 0) << "the owner's address has not failed";
  EXPECT_FALSE(owner.turn);
  EXPECT_EQ(t.emailEntries(), 1u) << "still cooling for the guesser: kept";
  advance(seconds(1));
  // The delay is over: the first attempt takes the turn, the rest wait.
  LoginThrottle::Attempt first = t.claimByEmail("a@example.com", kGuesser, &id);
  EXPECT_EQ(first.wait, 0);
  EXPECT_TRUE(first.turn);
  EXPECT_GE(t.claimByEmail("a@example.com", kGuesser, &id).wait, 1);
  // A turn taken through the e-mail is the same one claimAttempt hands out, so an attempt cannot
  // go through once by each path.
  EXPECT_GE(t.claimAttempt(4, kGuesser).wait, 1) << "the look-up's own claim waits too";
  t.recordSuccess(4, kGuesser);
  EXPECT_EQ(t.claimByEmail("a@example.com", kGuesser, &id).wait, 0);
  t.rememberEmail(std::string(400, 'x'), 4);
  EXPECT_EQ(t.emailEntries(), 1u) << "no slot for what cannot be an address";
}

TEST_F(ThrottleTest, AGuesserCoolsDownAloneUntilAllClientsTogetherReachTheAccountCount) {
  ThrottleOptions options;
  // Two counts run side by side: five failures for one account and client pair, and twelve for the
  // account over all its clients.
  options.accountFailuresBeforeDelay = 12;
  LoginThrottle t = make(options);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fail(t, 5), 0);
  EXPECT_EQ(t.accountWait(5, kGuesser), 1);
  EXPECT_EQ(t.accountWait(5, kOwner), 0) << "another address still gets its hash";
  // The owner's success clears the account-wide count, not the guesser's pair.
  LoginThrottle::Attempt owner = t.claimAttempt(5, kOwner);
  EXPECT_EQ(owner.wait, 0);
  EXPECT_FALSE(owner.turn);
  // Needed for the sum below: with the guesser's five still in the account count, the seventh
  // failure of the spread would already reach twelve.
  t.recordSuccess(5, kOwner);
  EXPECT_EQ(t.accountWait(5, kGuesser), 1);

  // Spread over addresses, four failures each stay below the pair's count;
  // the twelfth together starts the account-wide cool-down for everyone.
  for (const char* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    // Three clients with four failures each make twelve. Every claim in the loop still gets 0,
    // because before the last one only eleven are on record.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fail(t, 5, client), 0) << client;
  }
  // The owner has no failure of its own here, so this second can come only from the account-wide
  // count.
  EXPECT_EQ(t.accountWait(5, kOwner), 1);
  EXPECT_EQ(t.accountWait(6, kOwner), 0) << "another account is untouched";
  advance(seconds(1));
  // One turn for the whole account once its delay is over.
  EXPECT_TRUE(t.claimAttempt(5, kOwner).turn);
  // The owner's open claim counts as the thirteenth failure, whose delay would be 2 s.
  EXPECT_EQ(t.claimAttempt(5, "10.0.0.1").wait, 2);
  t.recordSuccess(5, kOwner);
  EXPECT_EQ(t.accountWait(5, "10.0.0.1"), 0);
  EXPECT_EQ(t.accountEntries(), 0u);
}

TEST_F(ThrottleTest, UnknownEmailsCountPerClientAndAreForgottenAfterAnHour) {
  LoginThrottle t = make();
  for (int i = 0; i < 4; ++i) t.recordUnknownEmail(kGuesser);
  EXPECT_EQ(t.unknownEmailWait(kGuesser), 0);
  t.recordUnknownEmail(kGuesser);
  // Without an account to count against, the client alone is the key; its fifth unknown e-mail
  // starts the same delays as five failed passwords.
  EXPECT_EQ(t.unknownEmailWait(kGuesser), 1);
  EXPECT_EQ(t.unknownEmailWait(kOwner), 0);
  t.recordSuccess(1, kGuesser);
  EXPECT_EQ(t.unknownEmailWait(kGuesser), 1) << "a success elsewhere does not end a scan";
  advance(seconds(1));
  t.recordUnknownEmail(kGuesser);
  EXPECT_EQ(t.unknownEmailWait(kGuesser), 2);
  EXPECT_EQ(t.unknownEmailEntries(), 1u) << "one entry per client, none per e-mail";
  EXPECT_EQ(t.pairEntries() + t.accountEntries() + t.emailEntries(), 0u);
  advance(std::chrono::hours(1));
  EXPECT_EQ(t.unknownEmailWait(kGuesser), 0);
  EXPECT_EQ(t.unknownEmailEntries(), 0u);
  // The three non-zero answers of unknownEmailWait above, 1, 1 and 2, go into the same counter as
  // the account refusals.
  EXPECT_EQ(t.refusedForAccount(), 3u);
}

TEST_F(ThrottleTest, ZeroFailuresTurnsTheBackOffOff) {
  ThrottleOptions options;
  options.failuresBeforeDelay = 0;
  LoginThrottle t = make(options);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(fail(t, 1), 0);
    t.recordUnknownEmail(kGuesser);
  }
  EXPECT_EQ(t.unknownEmailWait(kGuesser), 0);
  // Nothing is stored at all when the threshold is 0, so the tables cannot grow while the back-off
  // is off.
  EXPECT_EQ(t.pairEntries() + t.accountEntries() + t.unknownEmailEntries(), 0u);
}

TEST_F(ThrottleTest, TheClientBucketRefillsAtItsRateAndEachClientHasItsOwn) {
  ThrottleOptions options;
  options.clientRate = RequestRate{3, seconds(60)};  // one every 20 s
  LoginThrottle t = make(options);
  EXPECT_TRUE(t.limitsClients());
  // The bucket starts full: three requests pass at once although no time has gone by.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 0);
  EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 20);
  EXPECT_EQ(t.takeClientRequest("10.0.0.2"), 0);
  advance(seconds(15));
  // 15 of the 20 seconds for the next request have passed. The refused request took nothing from
  // the bucket and did not push the refill back.
  EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 5);
  advance(seconds(5));
  EXPECT_EQ(t.takeClientRequest("10.0.0.1"), 0);
  EXPECT_EQ(t.refusedForClient(), 2u);

  // Without a clientRate in the options there is no limit, and each request gets 0.
  EXPECT_FALSE(make().limitsClients());
  EXPECT_EQ(make().takeClientRequest("10.0.0.1"), 0);
}

TEST_F(ThrottleTest, SpraysOfAccountsOrAddressesStayWithinTheTableSize) {
  ThrottleOptions options;
  options.tableSize = 64;
  options.clientRate = RequestRate{1, seconds(3600)};
  LoginThrottle t = make(options);
  for (int64_t i = 0; i < 100'000; ++i) {
    // The three numbers come from separate bits of i, so no address repeats: 70,000 gives
    // 10.1.17.112.
    const std::string client = "10." + std::to_string(i >> 16) + "." +
                               std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    // The first call varies the account and keeps the client, the second does the reverse, so the
    // pair table is flooded from both sides.
    t.recordFailure(i, kGuesser);
    t.recordFailure(1, client);
    t.recordUnknownEmail(client);
    t.takeClientRequest(client);
  }
  for (size_t entries :
       {t.pairEntries(), t.accountEntries(), t.unknownEmailEntries(), t.clientEntries()}) {
    EXPECT_LE(entries, 64u);
    EXPECT_GE(entries, 32u) << "the shards together hold close to the bound";
  }

  // The oldest go first: the account used last is still counted.
  for (int i = 0; i < 4; ++i) t.recordFailure(99'999, kGuesser);
  // The last pass of the flood left one failure for this account and the four above make five, the
  // first count with a delay. Had the entry been evicted, only four would count and the wait would
  // be 0.
  EXPECT_GT(t.accountWait(99'999, kGuesser), 0);
}

}  // namespace
}  // namespace todo
