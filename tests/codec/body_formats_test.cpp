// Form, multipart and XML bodies, and the report request.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codec/api_request.h"
#include "codec/body.h"
#include "models/todo.h"
#include "models/user.h"

namespace todo {
namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kXml = "application/xml";

TEST(BodyForm, UrlEncodedFillsMembersByMemberName) {
  ToDo task;
  // Preset so that the empty ID= in the body can be seen to overwrite it.
  task.ID = 5;
  ASSERT_TRUE(decodeBody(kForm,
                         "title=first&TITLE=%3Cb%3E+%zz%2&completed=on&ID=&"
                         "createdAt=2024-01-02T03:04:05.250Z&unknown=1&&flag",
                         task)
                  .ok());
  // The escapes %3C and %3E become the angle brackets and "+" a space, while %zz has no hex digits
  // and %2 is cut short.
  EXPECT_EQ(task.Title, "<b> %zz%2");  // the last value; bad escapes kept as they are
  EXPECT_TRUE(task.Completed);
  EXPECT_EQ(task.ID, 0u);  // an empty value is the zero value
  // The trailing zero of .250 is dropped when the time is written out again. The empty pair, the
  // unknown key and flag without "=" before it cause no failure.
  EXPECT_EQ(formatRFC3339(task.CreatedAt), "2024-01-02T03:04:05.25Z");

  User user;
  // Member names, not JSON keys: first_name is not FirstName.
  ASSERT_TRUE(decodeBody(kForm, "first_name=x&firstname=Ann&RoleID=%2B7&Password=pw", user).ok());
  EXPECT_EQ(user.FirstName, "Ann");
  // %2B is an escaped plus sign, so the value is "+7", which is accepted as 7. An unescaped "+"
  // would have become a space.
  EXPECT_EQ(user.RoleID, 7);
  EXPECT_EQ(user.Password, "pw");
}

TEST(BodyForm, BooleanSpellingsAndConversionFailures) {
  for (std::string_view yes : {"on", "1", "t", "T", "true", "TRUE", "True"}) {
    ToDo task;
    ASSERT_TRUE(decodeBody(kForm, "Completed=" + std::string(yes), task).ok()) << yes;
    EXPECT_TRUE(task.Completed) << yes;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    ToDo task;
    // Preset to true, since false is also the default and would not show that a value was
    // assigned.
    task.Completed = true;
    ASSERT_TRUE(decodeBody(kForm, "Completed=" + std::string(no), task).ok()) << no;
    EXPECT_FALSE(task.Completed) << no;
  }
  // "on" is accepted but "off" and "yes" are not. 18446744073709551616 is 2^64, one more than the
  // unsigned ID can hold, and a date without a time is no timestamp.
  for (std::string_view bad : {"Completed=yes", "Completed=off", "ID=-1", "ID=1.0", "ID=x",
                               "ID=18446744073709551616", "CreatedAt=2024-01-02"}) {
    ToDo task;
    Status st = decodeBody(kForm, std::string(bad) + "&Title=kept", task);
    EXPECT_TRUE(st.isFailure()) << bad;
    // rfind with position 0 looks only at the start of the message, so this is a test for the
    // prefix.
    EXPECT_EQ(st.message().rfind("failed to decode: ", 0), 0u) << st.message();
    // A value that cannot be converted does not stop the decoding: the pair after it is still
    // assigned.
    EXPECT_EQ(task.Title, "kept") << bad;
  }
}

TEST(BodyForm, MultipartTextFieldsOnly) {
  const std::string type = "multipart/form-data; boundary=\"Ab+9\"";
  // The text before the first delimiter is skipped, and the line break before a delimiter belongs
  // to the delimiter, so only the inner one stays in the title. The second Title has a filename
  // and is passed over; otherwise, as the later value, it would win. The last part shows that
  // header names ignore case and that name needs no quotes.
  const std::string body =
      "preamble\r\n"
      "--Ab+9\r\n"
      "Content-Disposition: form-data; name=\"Title\"\r\n"
      "\r\n"
      "line one\r\nline two\r\n"
      "--Ab+9\r\n"
      "Content-Disposition: form-data; name=\"Title\"; filename=\"evil.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "from a file\r\n"
      "--Ab+9\r\n"
      "content-disposition: form-data; name=completed\r\n"
      "\r\n"
      "true\r\n"
      "--Ab+9--\r\n";
  ToDo task;
  ASSERT_TRUE(decodeBody(type, body, task).ok());
  EXPECT_EQ(task.Title, "line one\r\nline two");
  EXPECT_TRUE(task.Completed);

  const std::string malformed[][2] = {
      {"multipart/form-data", body},                                                // no boundary
      {type, "--Ab+9\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nx"},  // not closed
      {type, "no delimiter at all"},
  };
  for (const auto& [t, b] : malformed) {
    ToDo untouched;
    Status st = decodeBody(t, b, untouched);
    EXPECT_EQ(st.message().rfind("failed to decode: ", 0), 0u) << st.message();
    // The second body has a readable Title part but no closing delimiter, and still nothing may be
    // assigned.
    EXPECT_EQ(untouched.Title, "");
  }
  ToDo task2;
  // Well-formed this time: the failure comes from "seven", which is no number, and carries the
  // same prefix as a malformed body.
  Status st = decodeBody(
      type, "--Ab+9\r\nContent-Disposition: form-data; name=ID\r\n\r\nseven\r\n--Ab+9--", task2);
  EXPECT_EQ(st.message().rfind("failed to decode: ", 0), 0u) << st.message();
}

TEST(BodyXml, ChildElementsFillMembersWithExactNames) {
  ToDo task;
  // Only direct children of the root count, so the Title inside Extra is left out. The prefix of
  // t:Completed is ignored, and the white space around true and 9 is trimmed before conversion.
  // The leading bytes are a UTF-8 byte order mark.
  ASSERT_TRUE(decodeBody(kXml,
                         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<!-- a task -->\n"
                         "<ToDo xmlns:t=\"urn:x\" kind='task'>\n"
                         "  <title>ignored: letter case counts</title>\n"
                         "  <Title a=\"&lt;\">a &amp; b &#233;&#x41;<b>skipped</b><![CDATA[<x>]]>"
                         "</Title>\n"
                         "  <t:Completed> true </t:Completed>\n"
                         "  <ID>\r\n9\r\n</ID>\n"
                         "  <Extra><Title>nested</Title></Extra>\n"
                         "  <CreatedAt>2024-01-02T03:04:05+02:00</CreatedAt><UpdatedAt/>\n"
                         "</ToDo>\n<?done?>\n",
                         task)
                  .ok());
  // &#233; is é, the bytes C3 A9, and &#x41; is A. Text inside the child element is skipped, while
  // CDATA is taken literally. The literal is split because a hex escape takes in each hex digit
  // that follows, and A is one.
  EXPECT_EQ(task.Title,
            "a & b \xc3\xa9"
            "A<x>");
  EXPECT_TRUE(task.Completed);
  EXPECT_EQ(task.ID, 9u);
  EXPECT_EQ(formatRFC3339(task.CreatedAt), "2024-01-02T03:04:05+02:00");

  ToDo partial;
  Status st = decodeBody(kXml, "<r><Completed>maybe</Completed><Title>x</Title></r>", partial);
  EXPECT_EQ(st.message().rfind("failed to unmarshal: ", 0), 0u) << st.message();
  // As with forms, a value of the wrong kind fails the call but the members after it are still
  // filled.
  EXPECT_EQ(partial.Title, "x");
}

TEST(BodyXml, MalformedOrUnsafeDocumentsAreRefused) {
  // Some of these are broken only after a complete Title: a missing end tag, a second root or text
  // behind the root. Others hold characters XML does not allow: NUL, 0x01, a byte that is not
  // UTF-8, and &#x110000;, one past the last code point 10FFFF.
  const std::string_view documents[] = {
      "",
      "   ",
      "<r><Title>x</r>",
      "<r><Title>x</Title>",
      "<r/><r/>",
      "<r/>text",
      "<r><Title a=b>x</Title></r>",
      "<r><Title>&unknown;</Title></r>",
      "<r><Title>&#0;</Title></r>",
      "<r><Title>&#x110000;</Title></r>",
      "<r><Title>a & b</Title></r>",
      "<r><Title>\xff</Title></r>",
      "<r><Title>\x01</Title></r>",
      // Entity expansion and external entities need a DTD, which is refused.
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><lolz><Title>&lol2;</Title></lolz>",
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><Title>&e;</Title></r>",
      "<r><!DOCTYPE r><Title>x</Title></r>",
  };
  for (std::string_view doc : documents) {
    ToDo task;
    Status st = decodeBody("text/xml; charset=utf-8", doc, task);
    EXPECT_EQ(st.message().rfind("failed to unmarshal: ", 0), 0u) << doc << " -> " << st.message();
    // Holds even where <Title>x</Title> was complete before the error, so members must be assigned
    // only after the whole document has been accepted.
    EXPECT_EQ(task.Title, "") << doc;
  }
  std::string nested;
  // With 5000 elements open inside each other, the decoder must return a failure and not exhaust
  // the stack.
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  ToDo task;
  EXPECT_TRUE(decodeBody(kXml, nested, task).isFailure());
}

TEST(BodyApiRequest, JsonKeepsValueKinds) {
  APIRequest req;
  ASSERT_TRUE(decodeBody("application/json", R"({"HEADER":["A","B",null],"fileName":"report",
      "data":[[1,"x",true,null,{"b":1,"a":[2.5],"b":3},9007199254740993,-0,1e-400],null,[]]})",
                         req)
                  .ok());
  // The key matches ignoring case, and a null in a list of texts becomes an empty text, so the
  // columns keep their positions.
  EXPECT_EQ(req.Headers, (std::vector<std::string>{"A", "B", ""}));
  EXPECT_EQ(req.FileName, "report");
  ASSERT_EQ(req.Data.size(), 3u);
  // A null row is kept as an empty row; dropping it would shift the rows behind it.
  EXPECT_TRUE(req.Data[1].empty());
  EXPECT_TRUE(req.Data[2].empty());
  const std::vector<JsonValue>& row = req.Data[0];
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(std::get<double>(row[0].v), 1.0);
  EXPECT_EQ(std::get<std::string>(row[1].v), "x");
  EXPECT_EQ(std::get<bool>(row[2].v), true);
  EXPECT_TRUE(row[3].isNull());
  const JsonValue::Object& object = std::get<JsonValue::Object>(row[4].v);
  ASSERT_EQ(object.size(), 2u);  // sorted, the later "b" replaced the earlier
  EXPECT_EQ(object[0].first, "a");
  EXPECT_EQ(std::get<double>(std::get<JsonValue::Array>(object[0].second.v)[0].v), 2.5);
  EXPECT_EQ(object[1].first, "b");
  EXPECT_EQ(std::get<double>(object[1].second.v), 3.0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
  // 2^53.
  EXPECT_EQ(std::get<double>(row[5].v), 9007199254740992.0);
  // -0 equals 0.0 when compared, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(std::get<double>(row[6].v)));
  // 1e-400 is too small for a double and becomes 0 without an error, unlike 1e400, which is
  // refused as too large.
  EXPECT_EQ(std::get<double>(row[7].v), 0.0);

  APIRequest nulls;
  ASSERT_TRUE(
      decodeBody("application/json", R"({"header":null,"data":null,"fileName":null})", nulls).ok());
  EXPECT_TRUE(nulls.Headers.empty());
  EXPECT_TRUE(nulls.Data.empty());
  EXPECT_EQ(nulls.FileName, "");
  EXPECT_TRUE(decodeBody("application/json", "null", nulls).ok());
}

TEST(BodyApiRequest, JsonFailures) {
  // Headers must be texts in a flat list, and each entry of data must itself be a list. 1e400 and
  // -1e309 lie beyond the range of a double, and the last body has text where its object should
  // close.
  const std::string_view bodies[] = {
      R"({"header":["a",1]})",
      R"({"header":"a"})",
      R"({"header":[["a"]]})",
      R"({"data":[1]})",
      R"({"data":[{"a":1}]})",
      R"({"data":{"a":1}})",
      R"({"data":[[1e400]]})",
      R"({"data":[[-1e309]]})",
      R"({"fileName":7})",
      R"({"fileName":["a"]})",
      "[]",
      R"({"data":[[1]]} x)",
  };
  for (std::string_view body : bodies) {
    APIRequest req;
    EXPECT_TRUE(decodeBody("application/json", body, req).isFailure()) << body;
  }
  APIRequest req;
  // The brackets are balanced, 2000 on each side, so depth is the only thing wrong and the message
  // must say so.
  Status st =
      decodeBody("application/json",
                 R"({"data":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}", req);
  EXPECT_NE(st.message().find("nested"), std::string::npos) << st.message();
}

TEST(BodyApiRequest, FormAndXmlCarryHeadersAndFileName) {
  APIRequest form;
  // A list member collects each value whose key matches, in body order, whereas FileName takes one
  // value and keeps the last. Data is not filled from a form, and sending it is no failure.
  ASSERT_TRUE(decodeBody(kForm, "Headers=a&headers=b+c&FileName=x&fileName=f&Data=1", form).ok());
  EXPECT_EQ(form.Headers, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(form.FileName, "f");
  EXPECT_TRUE(form.Data.empty());

  APIRequest xml;
  ASSERT_TRUE(decodeBody(kXml,
                         "<r><Headers>a</Headers><Headers>b</Headers><headers>no</headers>"
                         "<FileName>f</FileName></r>",
                         xml)
                  .ok());
  // Element names must match exactly, so the lower-case headers element adds nothing; in the form
  // above it would have.
  EXPECT_EQ(xml.Headers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(xml.FileName, "f");
  // The type is refused before any decoder runs, so the message has neither of the decoders'
  // prefixes.
  EXPECT_EQ(decodeBody("text/plain", "{}", xml).message(), "Unprocessable Entity");
}

}  // namespace
}  // namespace todo
