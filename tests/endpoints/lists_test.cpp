// The task and user lists: built row by row, byte for byte the answer built
// from the whole list; refused with 503 past the answer budget; a store
// failure part-way answers like one before the first row.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "auth/token.h"
#include "codec/compression.h"
#include "database/database.h"
#include "routes/routes.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "web/app.h"
#include "web/content_coding.h"

namespace todo::testing {
namespace {

constexpr std::string_view kSecret = "lists-test-secret";
// Rows of about 170 bytes of JSON each: an answer of about 8.5 MB, beyond
// what the kernel buffers of a connection take, so that an answer whose
// client does not read holds its share of the budget.
constexpr int kBulkRows = 50'000;
// Room for one such answer at a time, not two.
constexpr uint64_t kBudget = 12 * 1024 * 1024;
// Less than the task list as it is, more than it compressed.
constexpr uint64_t kSmallBudget = 3 * 1024 * 1024;

// One service with a small answer budget over a scratch database; DBConn is
// process-wide, so one per test binary.
class ListsEnvironment {
 public:
  static ListsEnvironment& get() {
    static ListsEnvironment env;
    return env;
  }
  uint16_t port() const { return app_->Port(); }
  // The same routes with ANSWER_COMPRESSION=br,gzip: with the same budget,
  // and with one the plain task list passes but its compressed form fits.
  uint16_t compressingPort() const { return compressing_->Port(); }
  uint16_t smallBudgetPort() const { return smallBudget_->Port(); }
  const std::string& database() const { return database_; }

 private:
  ListsEnvironment() {
    database_ = createScratchDatabase("lists");
    auto opened = Database::Open(dsnFor(database_));
    if (!opened.ok()) {
      ADD_FAILURE() << "cannot open the test database";
      return;
    }
    DBConn = opened->release();
    EXPECT_TRUE(DBConn->MigrateSchema().ok());
    EXPECT_TRUE(SetJWTSecretKey(kSecret).ok());
    web::ServerOptions options;
    options.answerBudget = kBudget;
    app_ = std::make_unique<web::App>(options);
    SetupRoutes(*app_, throttle_);
    EXPECT_TRUE(app_->Start("127.0.0.1", 0).ok());
    options.ioThreads = 2;
    options.answerCompression.codings = {web::AnswerCoding::kBrotli, web::AnswerCoding::kGzip};
    compressing_ = std::make_unique<web::App>(options);
    SetupRoutes(*compressing_, throttle_);
    EXPECT_TRUE(compressing_->Start("127.0.0.1", 0).ok());
    options.answerBudget = kSmallBudget;
    smallBudget_ = std::make_unique<web::App>(options);
    SetupRoutes(*smallBudget_, throttle_);
    EXPECT_TRUE(smallBudget_->Start("127.0.0.1", 0).ok());
    fill();
  }

  // Rows with every kind of value first, then plain ones in bulk.
  void fill() {
    const std::string longText(100'000, 'L');
    runSql(database_,
           "SET SESSION sql_mode='';"
           "INSERT INTO to_dos (id, title, completed, created_at, updated_at) VALUES "
           "(1, NULL, NULL, NULL, NULL),"
           "(2, '', 0, '0000-00-00 00:00:00', '0000-00-00 00:00:00.000'),"
           "(3, 'Grüße, 日本語, emoji 🎉, \"quotes\", <tag> & \\\\ back\\tslash\\nnew', 1, "
           "'1999-12-31 23:59:59.999', '9999-12-31 23:59:59.999'),"
           "(4, '" +
               longText +
               "', 1, '2024-02-29 12:00:00', '2024-02-29 12:00:00.5'),"
               "(5, CONCAT('line ', CONVERT(UNHEX('E280A8') USING utf8mb4), ' end\x01'), 0, "
               "NOW(3), NOW(3));"
               "INSERT INTO to_dos (id, title, completed, created_at, updated_at) "
               "SELECT 100 + seq, CONCAT('task number ', seq, ' with a title of some length'), "
               "seq % 2, '2025-01-02 03:04:05.678', '2025-06-07 08:09:10.111' "
               "FROM seq_1_to_" +
               std::to_string(kBulkRows) +
               ";"
               "INSERT INTO to_dos (id, title, completed) VALUES (18446744073709551615, 'last', 1);"
               "INSERT INTO users (id, first_name, email, otp_code, otp_expiry_time) VALUES "
               "(1, NULL, NULL, NULL, NULL),"
               "(9223372036854775807, 'Zoë', 'z@example.com', -9223372036854775808, "
               "'0000-00-00 00:00:00');"
               "INSERT INTO users (id, first_name, last_name, role_id, email, phone_number, "
               "password, is_verified, token, otp_code, created_at, updated_at) "
               "SELECT 10 + seq, CONCAT('First', seq), 'Last', seq % 3, CONCAT('u', seq, "
               "'@example.com'), '+1 555 0100', 'secret hash', 1, 'token digest', seq, "
               "'2025-01-02 03:04:05', '2025-01-02 03:04:05' FROM seq_1_to_20000;");
  }

  std::string database_;
  LoginThrottle throttle_;  // declared before the Apps, which serve from it
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::App> compressing_;
  std::unique_ptr<web::App> smallBudget_;
};

// The answer the list routes gave when they built it from the whole list.
template <class R>
std::string answerFromWholeList(std::string_view message) {
  Result<std::vector<R>> list = DBConn->ListRecords<R>();
  EXPECT_TRUE(list.ok());
  JsonObject body = Envelope(1, message);
  body.setList("data", *list);
  return body.encode();
}

std::string requestText(std::string_view path, const std::string& token) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         token + "\r\nContent-Length: 2\r\n\r\n{}";
}

class Lists : public ::testing::Test {
 protected:
  void SetUp() override { ListsEnvironment::get(); }
  std::optional<HttpResponse> list(std::string_view path) {
    return request(ListsEnvironment::get().port(), "POST", path, "{}",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}});
  }
  // POST `path` to `port`, with Accept-Encoding `accept` unless null.
  std::optional<HttpResponse> call(uint16_t port, std::string_view path, const char* accept) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    if (accept != nullptr) headers.emplace_back("Accept-Encoding", accept);
    return request(port, "POST", path, "{}", headers);
  }
  // The body as the caller reads it: undone by its Content-Encoding.
  static std::string decoded(const HttpResponse& r) {
    web::DecodedBody plain = web::decodeContent(r.header("Content-Encoding"), r.body, 64 << 20);
    EXPECT_EQ(plain.step, web::ContentDecoder::Step::kDone) << plain.failure;
    return plain.body;
  }
  std::string db() { return ListsEnvironment::get().database(); }
  std::string token_ = GenerateToken(1, kSecret, unixNow()).value();
};

TEST_F(Lists, AnswersEqualTheOnesBuiltFromTheWholeList) {
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/api/todos/get-all", answerFromWholeList<ToDo>("Tasks Fetched Successfully")},
      {"/api/user/get-all", answerFromWholeList<User>("Users Fetched Successfully")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_GT(c.expected.size(), 2'000'000u);  // past the client's and the encoder's buffers
    for (int round = 0; round < 2; ++round) {  // the second on kept statements and buffers
      auto r = list(c.path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->header("Content-Length"), std::to_string(c.expected.size()));
      EXPECT_TRUE(r->body == c.expected);  // not printed: megabytes
    }
  }
  // The rows with every kind of value are in the list as the encoder writes them.
  const std::string& tasks = cases[0].expected;
  EXPECT_NE(
      tasks.find(R"({"id":1,"title":"","completed":false,"CreatedAt":"0001-01-01T00:00:00Z")"),
      std::string::npos);
  EXPECT_NE(tasks.find(R"("id":18446744073709551615,"title":"last")"), std::string::npos);
  EXPECT_NE(tasks.find(R"(line \u2028 end\u0001)"), std::string::npos);
  EXPECT_NE(tasks.find(std::string(100'000, 'L')), std::string::npos);
}

// With compression allowed (br preferred, then gzip), a long answer is
// compressed in the coding the caller's Accept-Encoding picks and decodes
// to exactly the bytes it has uncompressed; a caller that accepts no
// allowed coding gets those very bytes. Either way the answer says Vary.
TEST_F(Lists, CompressedAnswersDecodeToTheUncompressedBytes) {
  const uint16_t port = ListsEnvironment::get().compressingPort();
  struct Case {
    const char* path;
    const char* accept;  // null: no Accept-Encoding
    const char* coding;
  };
  const Case cases[] = {
      {"/api/todos/get-all", "gzip", "gzip"},
      {"/api/todos/get-all", "gzip, br", "br"},          // equal weights: the operator's order
      {"/api/todos/get-all", "br;q=0.5, gzip", "gzip"},  // the higher weight
      {"/api/todos/get-all", "*", "br"},
      {"/api/todos/get-all", "br;q=0, x-gzip;q=0.1", "gzip"},
      {"/api/todos/get-all", "identity, deflate", ""},
      {"/api/todos/get-all", "gzip;q=0, *;q=0", ""},
      {"/api/todos/get-all", "br;q=2", ""},  // not a weight: ignored
      {"/api/todos/get-all", nullptr, ""},
      {"/api/user/get-all", "br", "br"},
      {"/api/todos/get/4", "gzip", "gzip"},  // one long record: compressed whole
      {"/api/todos/get/4", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.accept != nullptr ? c.accept : "(none)"));
    auto plain = call(ListsEnvironment::get().port(), c.path, c.accept);
    auto r = call(port, c.path, c.accept);
    ASSERT_TRUE(plain && r);
    ASSERT_EQ(r->status, 200);
    EXPECT_FALSE(plain->has("Vary") || plain->has("Content-Encoding"));
    EXPECT_EQ(r->header("Content-Encoding"), c.coding);
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    if (*c.coding != 0) {
      EXPECT_LT(r->body.size() * 4, plain->body.size());
    }
    EXPECT_TRUE(decoded(*r) == plain->body);  // not printed: megabytes
  }
}

// Below the threshold nothing changes: a short answer (one task; an empty
// list, whose rows never reach the threshold) is sent as it is, with no Vary.
TEST_F(Lists, ShortAnswersAreSentAsTheyAre) {
  runSql(db(), "RENAME TABLE users TO users_full; CREATE TABLE users LIKE users_full");
  auto emptyList = call(ListsEnvironment::get().compressingPort(), "/api/user/get-all", "gzip");
  runSql(db(), "DROP TABLE users; RENAME TABLE users_full TO users");
  auto one = call(ListsEnvironment::get().compressingPort(), "/api/todos/get/2", "gzip, br");
  ASSERT_TRUE(emptyList && one);
  EXPECT_EQ(emptyList->body,
            R"({"data":[],"responseCode":1,"responseMessage":"Users Fetched Successfully"})");
  auto plainOne = call(ListsEnvironment::get().port(), "/api/todos/get/2", "gzip, br");
  ASSERT_TRUE(plainOne);
  EXPECT_EQ(one->body, plainOne->body);
  for (const HttpResponse* r : {&*emptyList, &*one}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has("Content-Encoding") || r->has("Vary"));
  }
}

// The budget counts the compressed bytes: a list too large for it as it is
// fits compressed.
TEST_F(Lists, TheBudgetCountsCompressedBytes) {
  const uint16_t port = ListsEnvironment::get().smallBudgetPort();
  const std::string expected = answerFromWholeList<ToDo>("Tasks Fetched Successfully");
  ASSERT_GT(expected.size(), kSmallBudget);
  auto refused = call(port, "/api/todos/get-all", nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  for (const char* coding : {"gzip", "br"}) {
    auto r = call(port, "/api/todos/get-all", coding);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Encoding"), coding);
    EXPECT_TRUE(decoded(*r) == expected);
  }
}

TEST_F(Lists, AnEmptyListIsAnEmptyArray) {
  runSql(db(), "RENAME TABLE users TO users_full; CREATE TABLE users LIKE users_full");
  auto r = list("/api/user/get-all");
  runSql(db(), "DROP TABLE users; RENAME TABLE users_full TO users");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"data":[],"responseCode":1,"responseMessage":"Users Fetched Successfully"})");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
}

// Eight lists at once whose clients read nothing at first: an answer that
// is built holds its share until it is sent, so the budget has room for one
// of them and the others are refused with the overload answer. Each answer
// is one or the other, never a part.
TEST_F(Lists, ListsPastTheBudgetAreRefusedUntilItHasRoom) {
  const std::string expected = answerFromWholeList<ToDo>("Tasks Fetched Successfully");
  ASSERT_GT(expected.size(), kBudget / 2);
  ASSERT_LT(expected.size(), kBudget);
  constexpr int kCallers = 8;
  std::vector<std::unique_ptr<HttpConnection>> callers;
  for (int i = 0; i < kCallers; ++i) {
    auto conn = std::make_unique<HttpConnection>(ListsEnvironment::get().port(), 60'000);
    ASSERT_TRUE(conn->connected());
    // Far less than the answer: most of it stays with the server until read.
    // (Not much less: below the loopback's segment size the transfer stalls.)
    int small = 256 * 1024;
    setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(conn->send(requestText("/api/todos/get-all", token_)));
    callers.push_back(std::move(conn));
  }
  // Every caller has the start of an answer before any is read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& conn : callers) {
    pollfd p{conn->fd(), POLLIN, 0};
    while (::poll(&p, 1, 100) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
  }
  int full = 0, refused = 0;
  for (auto& conn : callers) {
    auto r = conn->read();
    ASSERT_TRUE(r);
    if (r->status == 200) {
      ++full;
      EXPECT_TRUE(r->body == expected);
    } else {
      ++refused;
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->header("Retry-After"), "1");
      EXPECT_EQ(r->body, "Service Unavailable: too busy, try again shortly");
    }
  }
  EXPECT_GE(full, 1);
  EXPECT_GE(refused, kCallers - 2);
  // Sent answers gave their share back: the service answers in full again.
  for (int i = 0; i < 2; ++i) {
    auto r = list("/api/todos/get-all");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == expected);
  }
}

// Store failures part-way through the rows answer exactly as one before the
// first row: nothing encoded so far is sent.
TEST_F(Lists, AFailurePartWayAnswersAsOneBeforeTheRows) {
  const std::string failure = R"({"responseCode":0,"responseMessage":"Something went wrong"})";
  runSql(db(), "RENAME TABLE to_dos TO to_dos_away");
  auto before = list("/api/todos/get-all");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 500);
  EXPECT_EQ(before->body, failure);

  struct Case {
    std::string name, setUp, tearDown;
  };
  const Case cases[] = {
      // The server ends the result with an error after half the rows: the
      // subquery gives two rows for that one row only.
      {"server error",
       "CREATE VIEW to_dos AS SELECT IF(id = 25100, (SELECT t.id FROM to_dos_away t WHERE t.id "
       "IN (to_dos_away.id, to_dos_away.id + 1)), id) AS id, title, completed, created_at, "
       "updated_at FROM to_dos_away",
       "DROP VIEW to_dos"},
      // A row half-way that cannot be read as a task.
      {"unreadable row",
       "CREATE VIEW to_dos AS SELECT id, title, IF(id = 25100, 'x', completed) AS completed, "
       "created_at, updated_at FROM to_dos_away",
       "DROP VIEW to_dos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runSql(db(), c.setUp);
    auto r = list("/api/todos/get-all");
    runSql(db(), c.tearDown);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, before->status);
    EXPECT_EQ(r->body, before->body);
    EXPECT_EQ(r->header("Content-Length"), before->header("Content-Length"));
  }
  runSql(db(), "RENAME TABLE to_dos_away TO to_dos");
  EXPECT_EQ(list("/api/todos/get-all")->status, 200);
}

}  // namespace
}  // namespace todo::testing
