// Password hashes checked against Python's bcrypt in both directions.

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "auth/password.h"
#include "support/run_command.h"

namespace todo {
namespace {

using testing::chomp;
using testing::commandOutput;

// Prints bcrypt.hashpw(password, gensalt(cost, prefix)), or whether `hash`
// verifies when the first argument is "check".
constexpr const char* kBcryptScript = R"(
import sys, bcrypt
if sys.argv[1] == 'check':
    print(bcrypt.checkpw(sys.argv[2].encode(), sys.argv[3].encode()))
else:
    prefix, cost, password = sys.argv[1:4]
    print(bcrypt.hashpw(password.encode(), bcrypt.gensalt(int(cost), prefix.encode())).decode())
)";

// After python3 -c, sys.argv[0] is "-c", so prefix, cost and password arrive as argv[1] to argv[3]
// and the script takes its hashing branch. chomp takes off the newline that print adds, which
// would otherwise count as a character of the stored hash.
std::string pyHash(const std::string& prefix, int cost, const std::string& password) {
  return chomp(commandOutput(
      {"/usr/bin/python3", "-c", kBcryptScript, prefix, std::to_string(cost), password}));
}

// The script prints a Python bool, so only the exact text "True" counts as a match and any other
// output reads as a mismatch. A refusal is therefore best read next to an accepted password in the
// same test, which shows that the script ran.
bool pyCheck(const std::string& password, const std::string& hash) {
  return chomp(commandOutput({"/usr/bin/python3", "-c", kBcryptScript, "check", password, hash})) ==
         "True";
}

TEST(hashPassword, MakesSaltedCost10HashesThatOtherBcryptsVerify) {
  Result<std::string> first = hashPassword("correct horse");
  Result<std::string> second = hashPassword("correct horse");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(second.ok());
  // 7 characters of "$2a$10$", 22 of salt and 31 of digest make 60.
  EXPECT_EQ(first->size(), 60u);
  EXPECT_TRUE(first->starts_with("$2a$10$")) << *first;
  // The search starts at index 7 because the "$" signs of the prefix are outside bcrypt's base64
  // alphabet; npos means that the remaining 53 characters are all in it.
  EXPECT_EQ(first->find_first_not_of(
                "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
            std::string::npos);
  EXPECT_NE(first->substr(7, 22), second->substr(7, 22)) << "salt must be fresh";

  EXPECT_TRUE(pyCheck("correct horse", *first));
  EXPECT_FALSE(pyCheck("correct horsf", *first));
  EXPECT_TRUE(verifyPassword(*first, "correct horse"));
  EXPECT_FALSE(verifyPassword(*first, "correct hors"));
}

TEST(hashPassword, RefusesWhatBcryptWouldSilentlyShorten) {
  // bcrypt reads at most 72 bytes of a password, so this is the longest one that counts in full.
  const std::string max(72, 'p');
  Result<std::string> atLimit = hashPassword(max);
  ASSERT_TRUE(atLimit.ok());
  EXPECT_TRUE(verifyPassword(*atLimit, max));
  // Failing with 71 of the 72 bytes shows that the last byte took part in the hash.
  EXPECT_FALSE(verifyPassword(*atLimit, max.substr(0, 71)));

  // One byte too many, a NUL in the middle and a lone NUL. The explicit length 5 is needed because
  // a string built from the bare literal would end at the NUL, as plain "ab".
  for (const std::string& refused : {max + "p", std::string("ab\0cd", 5), std::string(1, '\0')}) {
    Result<std::string> r = hashPassword(refused);
    EXPECT_FALSE(r.ok()) << refused.size();
    EXPECT_FALSE(r.status().message().empty());
  }
}

TEST(VerifyPassword, AcceptsHashesFromOtherImplementations) {
  // Cost 4 is the lowest bcrypt allows: 2^4 = 16 rounds of key setup against 1024 at cost 10, so
  // these hashes take little time.
  const std::string b4 = pyHash("2b", 4, "s3cret");
  const std::string a5 = pyHash("2a", 5, "s3cret \xC3\xA9");
  ASSERT_TRUE(b4.starts_with("$2b$04$")) << b4;
  ASSERT_TRUE(a5.starts_with("$2a$05$")) << a5;
  const std::string y4 = "$2y$" + b4.substr(4);  // same algorithm, another label

  EXPECT_TRUE(verifyPassword(b4, "s3cret"));
  EXPECT_TRUE(verifyPassword(y4, "s3cret"));
  EXPECT_TRUE(verifyPassword(a5, "s3cret \xC3\xA9"));
  EXPECT_FALSE(verifyPassword(b4, "s3cref"));
  EXPECT_FALSE(verifyPassword(a5, "s3cret"));
}

TEST(VerifyPassword, UsesOnlyTheFirst72BytesAndRefusesNulInThem) {
  // The distinct last two bytes make the cut visible: dropping the "z" changes byte 72, while
  // whatever is appended starts at byte 73.
  const std::string p72 = std::string(70, 'x') + "yz";
  const std::string stored = pyHash("2b", 4, p72);
  EXPECT_TRUE(verifyPassword(stored, p72));
  EXPECT_TRUE(verifyPassword(stored, p72 + "anything after byte 72"));
  // This NUL is byte 73, past the part that is compared, so it must not cause a refusal.
  EXPECT_TRUE(verifyPassword(stored, p72 + std::string("\0x", 2)));
  EXPECT_FALSE(verifyPassword(stored, p72.substr(0, 71)));

  // crypt stops at a NUL: without the check "ab\0cd" would pass for "ab".
  const std::string ab = pyHash("2b", 4, "ab");
  EXPECT_TRUE(verifyPassword(ab, "ab"));
  EXPECT_FALSE(verifyPassword(ab, std::string("ab\0cd", 5)));
}

TEST(VerifyPassword, NeverMatchesAStoredValueThatIsNotABcryptHash) {
  const std::string good = pyHash("2b", 4, "pw");
  ASSERT_TRUE(verifyPassword(good, "pw"));

  // A classic DES value: crypt itself would accept it for "pw".
  crypt_data data{};
  // A two-character salt selects the DES scheme. The result points into data, hence the null check
  // first and then the copy into a string.
  const char* desHash = crypt_rn("pw", "ab", &data, sizeof(data));
  ASSERT_NE(desHash, nullptr);
  const std::string des = desHash;
  std::string badSalt = good;
  // The salt fills indexes 7 to 28, so index 10 lies inside it, and "!" is not in the base64
  // alphabet.
  badSalt[10] = '!';
  // The bcrypt variants spoil one thing each in a hash that does verify: the label, the cost
  // (allowed are 04 to 31, in two digits), the length (59 and 61) or a salt character. A check of
  // the prefix alone would let some of them through.
  for (const std::string& stored :
       {std::string(), std::string("pw"), des, "$2x$" + good.substr(4), "$2c$" + good.substr(4),
        "$2b$03$" + good.substr(7), "$2b$32$" + good.substr(7), "$2b$4$" + good.substr(7),
        good.substr(0, 59), good + "A", badSalt, "$1$" + good.substr(3)}) {
    EXPECT_FALSE(verifyPassword(stored, "pw")) << stored;
  }
}

TEST(Sha256Hex, GivesLowercaseHexDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The expected digest comes from Python's hashlib, so this case does not rest on a constant
  // written here.
  EXPECT_EQ(sha256Hex("eyJ.a.b"), chomp(commandOutput({"/usr/bin/python3", "-c",
                                                       "import hashlib; print(hashlib.sha256("
                                                       "b'eyJ.a.b').hexdigest())"})));
}

}  // namespace
}  // namespace todo
