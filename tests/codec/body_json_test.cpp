/*
 * Checks how a request body fills an object: the content type selects a decoder, which matches
 * keys to members and converts their values. Two sorts of failure are kept apart. A body that is
 * not well-formed JSON must leave the object as it was, while a well-formed body with a value of
 * the wrong kind reports a failure and still fills the other members. Several cases preset a
 * member first, so that an assignment can be told from a default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/body.h"
#include "controllers/login_request.h"
#include "controllers/update_requests.h"
#include "models/todo.h"
#include "models/user.h"

namespace todo {
namespace {

constexpr std::string_view kJson = "application/json";

// Fixes the content type, so a failure in the tests that use it can come only from the body.
template <class R>
Status decodeJson(std::string_view body, R& out) {
  return decodeBody(kJson, body, out);
}

TEST(BodyContentType, PreparedTypeChoosesTheDecoder) {
  struct Case {
    std::string_view type;
    BodyFormat format;
  };
  // Letter case and parameters do not matter, and a "+json" or "+xml" suffix counts like the plain
  // type. The match is on the whole name, so application/json-seq is not taken for JSON, and the
  // "+" in the multipart boundary is no suffix because it follows the ";".
  const Case cases[] = {
      {"application/json", BodyFormat::kJson},
      {"application/json; charset=utf-8", BodyFormat::kJson},
      {"Application/JSON", BodyFormat::kJson},
      {"application/vnd.api+json", BodyFormat::kJson},
      {"application/vnd.api+JSON;charset=utf-8", BodyFormat::kJson},
      {"text/json", BodyFormat::kJson},
      {"application/x-www-form-urlencoded", BodyFormat::kForm},
      {"application/x-www-form-urlencoded; charset=UTF-8", BodyFormat::kForm},
      {"multipart/form-data; boundary=a+json", BodyFormat::kMultipart},  // "+" after ";"
      {"text/xml; charset=utf-8", BodyFormat::kXml},
      {"application/xml", BodyFormat::kXml},
      {"application/atom+xml", BodyFormat::kXml},
      {"", BodyFormat::kUnsupported},
      {"text/plain", BodyFormat::kUnsupported},
      {"application/json-seq", BodyFormat::kUnsupported},
      {"json", BodyFormat::kJson},
  };
  for (const Case& c : cases) EXPECT_EQ(bodyFormatOf(c.type), c.format) << c.type;
  // Parameters are cut off, the rest is lowered, and what stands between "/" and "+" is dropped:
  // application/vnd.api+json becomes application/json.
  EXPECT_EQ(prepareContentType("Application/Vnd.API+Json; Charset=UTF-8"), "application/json");
  EXPECT_EQ(prepareContentType("Text/Plain; x=a+b"), "text/plain");
}

TEST(BodyContentType, UnknownTypeFailsWithoutReadingTheBody) {
  for (std::string_view type : {"", "text/plain", "application/octet-stream"}) {
    ToDo task;
    task.Title = "kept";
    // The valid JSON is not looked at.
    Status st = decodeBody(type, R"({"title":"x"})", task);
    EXPECT_TRUE(st.isFailure()) << type;
    EXPECT_EQ(st.message(), "Unprocessable Entity");
    EXPECT_EQ(task.Title, "kept");
  }
}

TEST(BodyJson, EmptyObjectAndNullSucceedWithoutChanges) {
  ToDo fresh;
  ASSERT_TRUE(decodeJson("{}", fresh).ok());
  EXPECT_EQ(fresh.ID, 0u);
  EXPECT_EQ(fresh.Title, "");
  EXPECT_FALSE(fresh.Completed);
  EXPECT_TRUE(fresh.CreatedAt.isZero());

  User user;
  // Preset because a decoder that reset the object on null would otherwise look the same as one
  // that leaves it alone. White space around the value is allowed.
  user.FirstName = "Ann";
  user.RoleID = 3;
  ASSERT_TRUE(decodeJson(" \n\tnull\r\n", user).ok());
  EXPECT_EQ(user.FirstName, "Ann");
  EXPECT_EQ(user.RoleID, 3);
}

TEST(BodyJson, KeysMatchExactlyFirstThenIgnoringCaseAndLaterDuplicatesWin) {
  struct Case {
    std::string_view body;
    std::string_view title;
  };
  const Case cases[] = {
      {R"({"Title":"a"})", "a"},
      {R"({"TITLE":"a","title":"b"})", "b"},
      {R"({"title":"b","TITLE":"a"})", "a"},
      {R"({"title":"a","title":"b"})", "b"},
      {R"({"title":"a","title":null})", "a"},  // null leaves a text as it is
      {R"({"titles":"x","tit":"y","title ":"z"})", "old"},
      {R"({"x":{"title":"nested"},"y":[{"title":"in list"}],"title":"top"})", "top"},
      {R"({"title":"a\u00e9\ud83d\ude00\n"})", "a\xc3\xa9\xf0\x9f\x98\x80\n"},
      {"{\"title\":\"a\xff"
       "b\xc3\"}",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},  // bytes outside UTF-8
      // An escaped surrogate without its other half is one U+FFFD.
      {R"({"title":"a\ud800b\udc00\uD83D\\ud800\ud83d"})",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\\ud800\xef\xbf\xbd"},
      {R"({"title":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    ToDo task;
    task.Title = "old";
    ASSERT_TRUE(decodeJson(c.body, task).ok()) << c.body;
    EXPECT_EQ(task.Title, c.title) << c.body;
  }
}

TEST(BodyJson, FillsEveryKindIncludingInputOnlyMembers) {
  User user;
  ASSERT_TRUE(decodeJson(R"({"id":-9223372036854775808,"FIRST_NAME":"Ann","role_id":7,
      "password":"pw","token":"tk","is_verified":true,"otp_code":-1,
      "otp_expiry_time":"2024-01-02T03:04:05.5+01:00","created_at":null})",
                         user)
                  .ok());
  // The smallest signed 64-bit value must be read without overflow; its magnitude alone, 2^63,
  // does not fit the signed type.
  EXPECT_EQ(user.ID, INT64_MIN);
  EXPECT_EQ(user.FirstName, "Ann");
  EXPECT_EQ(user.RoleID, 7);
  EXPECT_EQ(user.Password, "pw");
  EXPECT_EQ(user.Token, "tk");
  EXPECT_TRUE(user.IsVerified);
  EXPECT_EQ(user.OTPCode, -1);
  EXPECT_EQ(formatRFC3339(user.OTPExpiryTime), "2024-01-02T03:04:05.5+01:00");
  EXPECT_TRUE(user.CreatedAt.isZero());

  ToDo task;
  ASSERT_TRUE(decodeJson(R"({"id":18446744073709551615,"CreatedAt":"2024-01-02T03:04:05Z",
      "createdat":"2025-01-02T03:04:05Z","completed":true})",
                         task)
                  .ok());
  // 2^64 - 1 needs integer parsing: read as a double it would round up to 2^64, which no longer
  // fits.
  EXPECT_EQ(task.ID, UINT64_MAX);
  // "CreatedAt" matched exactly, then "createdat" ignoring case: the later wins.
  EXPECT_EQ(formatRFC3339(task.CreatedAt), "2025-01-02T03:04:05Z");
  EXPECT_TRUE(task.Completed);

  LoginRequest login;
  ASSERT_TRUE(decodeJson(R"({"Email":"a@b.c","password":"x"})", login).ok());
  EXPECT_EQ(login.Email, "a@b.c");
  EXPECT_EQ(login.Password, "x");
  UpdateUser update;
  ASSERT_TRUE(decodeJson(R"({"token":"t","otp_code":5})", update).ok());
  EXPECT_EQ(update.Token, "t");
  EXPECT_EQ(update.OTPCode, 5);
}

TEST(BodyJson, WrongKindFailsButOtherMembersAreStillFilled) {
  // Each body carries one wrong value and a good title after it.
  const std::string_view wrong[] = {
      R"("id":"7")",
      R"("id":true)",
      R"("id":1.0)",
      R"("id":1e2)",
      R"("id":-1)",
      R"("id":18446744073709551616)",
      R"("id":{})",
      R"("title":7)",
      R"("title":false)",
      R"("title":{"a":1})",
      R"("title":["a"])",
      R"("completed":1)",
      R"("completed":"true")",
      R"("completed":[])",
      R"("CreatedAt":"yesterday")",
      R"("CreatedAt":"2024-01-02 03:04:05Z")",
      R"("CreatedAt":0)",
  };
  for (std::string_view member : wrong) {
    // The unknown title2 holds a number and must cause no failure of its own; Title comes last, to
    // show that decoding went on past the wrong value. 1.0 and 1e2 are whole numbers but not
    // written as integers, so they fail for id.
    const std::string body = "{" + std::string(member) + R"(,"title2":0,"Title":"filled"})";
    ToDo task;
    Status st = decodeJson(body, task);
    EXPECT_TRUE(st.isFailure()) << body;
    EXPECT_FALSE(st.message().empty());
    // Left out for the bodies whose wrong value is for title itself, since there the bad and the
    // good value go to the same member.
    if (member.find("\"title\"") == std::string_view::npos) {
      EXPECT_EQ(task.Title, "filled") << body;
    }
  }
  User user;
  // 9223372036854775808 is 2^63, one more than the signed role_id can hold.
  for (std::string_view body :
       {R"({"role_id":9223372036854775808})", R"({"otp_code":1.5})", R"({"is_deleted":"false"})"}) {
    EXPECT_TRUE(decodeJson(body, user).isFailure()) << body;
  }
  ToDo task;
  Status st = decodeJson(R"({"completed":"yes","title":"x"})", task);
  // The message must name the key, so the sender can tell which value was wrong.
  EXPECT_NE(st.message().find("completed"), std::string::npos) << st.message();
  EXPECT_EQ(task.Title, "x");
}

TEST(BodyJson, NonObjectBodiesFail) {
  // These are valid JSON, but at the top level only an object or null is accepted, even when a
  // list holds an object.
  for (std::string_view body : {"[]", "[{}]", R"("text")", "7", "true"}) {
    ToDo task;
    EXPECT_TRUE(decodeJson(body, task).isFailure()) << body;
  }
}

TEST(BodyJson, MalformedBodiesFailAndAssignNothing) {
  // Many of these carry a complete title before the mistake, so a decoder that assigned while
  // parsing would be caught by the check for "old". The NUL case gives its length, 15 + 1 + 2 =
  // 18, because a view made from the bare literal would end at the NUL and be a valid object.
  const std::string_view bodies[] = {
      "",
      "   ",
      "{",
      R"({"title":"new"} x)",
      R"({"title":"new"}{})",
      R"({"title":"new",})",
      R"({'title':"new"})",
      R"({"title":"new")",
      R"({"title":"new","id":01})",
      R"({"title":"new","id":+1})",
      R"({"title":"new","id":NaN})",
      std::string_view("{\"title\":\"new\"}\0{}", 18),  // a NUL byte is not the end
      "{\"title\":\"new\x01\"}",
  };
  for (std::string_view body : bodies) {
    ToDo task;
    task.Title = "old";
    EXPECT_TRUE(decodeJson(body, task).isFailure()) << body;
    EXPECT_EQ(task.Title, "old") << body;
  }
}

TEST(BodyJson, NestingDepthIsLimited) {
  // Puts depth lists inside the object under a key no member has, so values that are skipped count
  // towards the limit as well. The brackets balance, which leaves depth as the only difference
  // between the two calls below.
  auto nested = [](int depth) {
    return R"({"title":"x","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  ToDo task;
  EXPECT_TRUE(decodeJson(nested(900), task).ok());
  EXPECT_EQ(task.Title, "x");
  // The limit must stop the parser early; following 100,000 levels by recursion could use up the
  // stack.
  Status st = decodeJson(nested(100000), task);
  EXPECT_TRUE(st.isFailure());
  EXPECT_NE(st.message().find("nested"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace todo
