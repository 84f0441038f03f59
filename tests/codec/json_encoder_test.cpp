#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json_encoder.h"
#include "models/todo.h"
#include "models/user.h"

namespace todo {
namespace {

// appendJsonString adds to the end of its first argument, so starting from an empty string makes
// the result exactly the quoted form of text.
std::string str(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// The parse result is dereferenced unchecked, so pass only literals that parseRFC3339 accepts.
Time at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

TEST(JsonEncoder, EscapesExactlyTheRequiredCharacters) {
  // Both members are std::string because one input contains a NUL byte; it is built with an
  // explicit length of 5, since a plain literal would stop at its first byte.
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},  // DEL, the slash and the apostrophe stay as they are
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a line separator
      // Every byte outside well-formed UTF-8 is one replacement character.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut short before ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80<\xe2\x80\xa8", R"("\ufffd\u003c\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

TEST(JsonEncoder, EnvelopeKeysComeInByteOrderWhateverTheFillOrder) {
  JsonObject a;
  a.setText("responseMessage", "Task not found").setInt("responseCode", 0);
  EXPECT_EQ(a.encode(), R"({"responseCode":0,"responseMessage":"Task not found"})");

  // b and c receive the same seven keys in exactly opposite order, so equal output shows that
  // insertion order has no effect. The key error sorts before errorMessage because it is a prefix
  // of it.
  JsonObject b, c;
  b.setText("token", "t").setInt("responseCode", 1).setNull("data").setText("error", "e");
  b.setText("responseMessage", "m").setText("errorMessage", "x").setText("filename", "f");
  c.setText("filename", "f").setText("errorMessage", "x").setText("responseMessage", "m");
  c.setText("error", "e").setNull("data").setInt("responseCode", 1).setText("token", "t");
  const std::string expected =
      R"({"data":null,"error":"e","errorMessage":"x","filename":"f","responseCode":1,)"
      R"("responseMessage":"m","token":"t"})";
  EXPECT_EQ(b.encode(), expected);
  EXPECT_EQ(c.encode(), expected);

  // Setting a key again replaces it; booleans and fragments are written as given.
  JsonObject d;
  // The fragment [1,2] must appear without quotes or escaping, unlike setText values, so whoever
  // calls setFragment has to supply valid JSON.
  d.setText("message", "first").setBool("ok", true).setFragment("data", "[1,2]");
  d.setText("message", "<second>");
  EXPECT_EQ(d.encode(), R"({"data":[1,2],"message":"\u003csecond\u003e","ok":true})");
  EXPECT_EQ(JsonObject().encode(), "{}");
}

TEST(JsonEncoder, ToDoMembersInDeclarationOrderWithTimes) {
  ToDo task;
  EXPECT_EQ(encodeRecord(task),
            R"({"id":0,"title":"","completed":false,"CreatedAt":"0001-01-01T00:00:00Z",)"
            R"("UpdatedAt":"0001-01-01T00:00:00Z"})");
  // This is the largest 64-bit unsigned value; going through a signed integer or a double would
  // change its digits.
  task.ID = 18446744073709551615ull;
  task.Title = "<b>";
  task.Completed = true;
  // The fraction .120 is expected back as .12, with its trailing zero dropped, and the +02:00
  // offset is kept instead of being converted to UTC.
  task.CreatedAt = at("2024-05-06T07:08:09.120+02:00");
  task.UpdatedAt = at("2024-05-06T05:08:09Z");
  EXPECT_EQ(encodeRecord(task),
            R"({"id":18446744073709551615,"title":"\u003cb\u003e","completed":true,)"
            R"("CreatedAt":"2024-05-06T07:08:09.12+02:00","UpdatedAt":"2024-05-06T05:08:09Z"})");
}

TEST(JsonEncoder, UserNeverCarriesPasswordOrToken) {
  User user;
  user.ID = -5;
  user.FirstName = "Ann";
  user.RoleID = 2;
  user.Email = "a@b.c";
  // Password and Token get distinctive values so that the searches below can spot them anywhere in
  // the output, even under another key.
  user.Password = "$2a$10$secret";
  user.Token = "deadbeef";
  user.IsVerified = true;
  user.OTPCode = 123456;
  const std::string json = encodeRecord(user);
  EXPECT_EQ(json, R"({"id":-5,"first_name":"Ann","last_name":"","role_id":2,"email":"a@b.c",)"
                  R"("phone_number":"","is_verified":true,"is_deleted":false,"otp_code":123456,)"
                  R"("otp_expiry_time":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z",)"
                  R"("updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(json.find("secret"), std::string::npos);
  EXPECT_EQ(json.find("deadbeef"), std::string::npos);
}

TEST(JsonEncoder, UnsetListIsNullAndEmptyListIsEmptyArray) {
  std::optional<std::vector<ToDo>> unset;
  // This optional holds a vector with no elements, which differs from unset, an optional holding
  // nothing: the first is written as [] and the second as null.
  std::optional<std::vector<ToDo>> empty{std::vector<ToDo>{}};
  std::optional<std::vector<ToDo>> two{std::vector<ToDo>(2)};
  (*two)[0].ID = 1;
  (*two)[1].ID = 2;
  JsonObject env;
  env.setInt("responseCode", 1).setList("data", unset);
  EXPECT_EQ(env.encode(), R"({"data":null,"responseCode":1})");
  env.setList("data", empty);
  EXPECT_EQ(env.encode(), R"({"data":[],"responseCode":1})");
  std::string out;
  appendList(out, two);
  // The first nine characters are the opening bracket plus the first record up to the comma after
  // its id.
  EXPECT_EQ(out.substr(0, 9), R"([{"id":1,)");
  EXPECT_NE(out.find(R"(},{"id":2,)"), std::string::npos);
  EXPECT_EQ(out.back(), ']');

  // A plain vector is passed here instead of an optional one. The search is for the key name, so
  // an empty password member would be caught too.
  std::vector<User> users(1);
  users[0].Password = "hash";
  JsonObject withUsers;
  withUsers.setList("data", users);
  EXPECT_EQ(withUsers.encode().find("password"), std::string::npos);
}

}  // namespace
}  // namespace todo
