// Tasks, users and log-in over real HTTP against a real MariaDB.
#include <gtest/gtest.h>

#include "auth/password.h"
#include "service_fixture.h"
#include "support/json_field.h"
#include "support/run_command.h"

namespace todo::testing {
namespace {

// Drives the to-do service through its HTTP routes and compares each answer's status, message or
// whole body with fixed expectations, then reads the tables by SQL where the answer alone proves
// too little. Registration through the API supplies the ids and credentials that later calls use,
// while most route checks carry a token made for user 1 without logging in. The tests share one
// service and one database, so rows outlive the test that made them: each test uses its own email
// addresses, and any trigger or table rename has to be undone before the next request. Emails and
// passwords are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
std::string registerUser(const std::string& email, const std::string& password,
                         const std::string& first = "Ada") {
  Call c = post("/api/user/create", R"({"first_name":")" + first +
                                        R"(","last_name":"Lovelace","email":")" + email +
                                        R"(","password":")" + password + "\"}");
  EXPECT_EQ(c.status, 200) << c.body;
  return jsonField(c.body, "id");
}

// The token member is initialised when the fixture is constructed, which happens before SetUp
// runs; each test gets a new fixture and so its own token string.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override { ServiceEnvironment::get(); }
  std::string db() { return ServiceEnvironment::get().database(); }
  std::string token_ = tokenFor(1);
};

// The steps depend on one another: the login token authorises the task and user calls, and the
// created ids build the later paths. ASSERT guards the steps whose failure would leave an empty
// token or id in everything after them.
TEST_F(Endpoints, RegisterLogInAndUseTheTokenOnEveryRoute) {
  std::string id = registerUser("flow@example.com", "correct horse");
  Call login =
      post("/api/user/login", R"({"email":"flow@example.com","password":"correct horse"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.contentType, "application/json");
  std::string token = jsonField(login.body, "token");
  EXPECT_EQ(jsonField(login.body, "responseMessage"), "Login Successful");
  // The quotes are part of the search, so it looks for a JSON key and not for the word inside some
  // value.
  EXPECT_EQ(login.body.find("\"password\""), std::string::npos);
  // Only the token's digest is stored.
  EXPECT_EQ(runSql(db(), "SELECT token FROM users WHERE id=" + id), sha256Hex(token) + "\n");

  Call created = post("/api/todos/create", R"({"title":"write tests"})", token);
  ASSERT_EQ(created.status, 200) << created.body;
  std::string taskId = jsonField(created.body, "id");
  EXPECT_EQ(post("/api/todos/get-all", "{}", token).status, 200);
  Call got = post("/api/todos/get/" + taskId, "{}", token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(jsonField(got.body, "title"), "write tests");
  // Both fields are sent because an update overwrites the ones that are left out.
  Call updated = post("/api/todos/update/" + taskId, R"({"title":"ship","completed":true})", token);
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(jsonField(updated.body, "completed"), "true");
  // Comparing the whole body also fixes the key order and shows that no task data comes back with
  // a delete.
  EXPECT_EQ(post("/api/todos/delete/" + taskId, "{}", token).body,
            R"({"responseCode":1,"responseMessage":"Task deleted successfully"})");

  EXPECT_EQ(post("/api/user/get-all", "{}", token).status, 200);
  Call user = post("/api/user/get/" + id, "{}", token);
  EXPECT_EQ(jsonField(user.body, "email"), "flow@example.com");
  EXPECT_EQ(user.body.find("\"token\""), std::string::npos);
  EXPECT_EQ(post("/api/user/update/" + id, R"({"first_name":"Grace"})", token).status, 200);
  EXPECT_EQ(post("/api/user/delete/" + id, "{}", token).status, 200);
  // The token belongs to the user deleted one line earlier, yet the request still gets past the
  // guard and reaches the lookup, which finds no row.
  EXPECT_EQ(post("/api/user/delete/" + id, "{}", token).body,
            R"({"responseCode":0,"responseMessage":"User not found"})");
}

TEST_F(Endpoints, TaskAnswersByCase) {
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  // Title length is counted in bytes: "ab" has 2 and is refused, while the single character €
  // takes 3 in UTF-8 and passes. An update of an unknown id answers 404 even with a body that is
  // not JSON, so the lookup comes before parsing. 9223372036854775808 is one more than a signed
  // 64-bit integer holds and fails like the non-numeric "abc", not as an unknown task. Messages
  // are compared exactly, including the capital in "went Wrong".
  std::vector<Case> cases = {
      {"/api/todos/create", R"({"title":"ab"})", 400, "Title must be at least 3 characters long"},
      {"/api/todos/create", R"({})", 400, "Title is required"},
      {"/api/todos/create", R"([])", 500, "Missing Parameters"},
      {"/api/todos/create", R"({"title":"€"})", 200, "Task Created Successfully"},
      {"/api/todos/get/999999", "{}", 404, "Task not found"},
      {"/api/todos/get/abc", "{}", 500, "Something went Wrong"},
      {"/api/todos/update/abc", "{}", 500, "Something went wrong"},
      {"/api/todos/delete/abc", "{}", 500, "Something went wrong"},
      {"/api/todos/update/999999", "not json", 404, "Task not found"},
      {"/api/todos/delete/999999", "{}", 404, "Task not found"},
      {"/api/todos/get/9223372036854775808", "{}", 500, "Something went Wrong"},
  };
  for (const Case& c : cases) {
    // The checks in the loop do not stop it, so the trace tells which case a failure belongs to.
    SCOPED_TRACE(c.path + " " + c.body);
    Call r = post(c.path, c.body, token_);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(jsonField(r.body, "responseMessage"), c.message);
  }
}

TEST_F(Endpoints, ClientChosenIdsAndTheirDuplicates) {
  // A row left by an earlier run would turn the first create into the duplicate case.
  runSql(db(), "DELETE FROM to_dos WHERE id=424242");
  Call first = post("/api/todos/create", R"({"id":424242,"title":"mine"})", token_);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(jsonField(first.body, "id"), "424242");
  // The id is now taken, so the insert breaks the primary key and the caller gets the generic
  // failure without database details.
  Call again = post("/api/todos/create", R"({"id":424242,"title":"mine"})", token_);
  EXPECT_EQ(again.body, R"({"responseCode":0,"responseMessage":"Something went Wrong"})");
}

// Update replaces and does not merge: an absent field is stored as its zero value.
TEST_F(Endpoints, UpdateWithEmptyBodyClearsTitleAndCompleted) {
  Call created = post("/api/todos/create", R"({"title":"keep me","completed":true})", token_);
  std::string id = jsonField(created.body, "id");
  Call updated = post("/api/todos/update/" + id, "{}", token_);
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(jsonField(updated.body, "title"), "");
  EXPECT_EQ(jsonField(updated.body, "completed"), "false");
  // The client prints columns separated by a tab, so an empty title and a completed of 0 read as
  // "\t0\n".
  EXPECT_EQ(runSql(db(), "SELECT title, completed FROM to_dos WHERE id=" + id), "\t0\n");
  EXPECT_EQ(post("/api/todos/delete/" + id, "{}", token_).status, 200);
  // The second delete finds nothing, which proves that the first one removed the row.
  EXPECT_EQ(post("/api/todos/delete/" + id, "{}", token_).status, 404);
}

TEST_F(Endpoints, RefusedWritesAndReadsAreNotReportedAsSuccess) {
  Call created = post("/api/todos/create", R"({"title":"guarded"})", token_);
  std::string id = jsonField(created.body, "id");
  // The server refuses the update; the row must stay as it was.
  runSql(db(),
         "CREATE TRIGGER refuse_boom BEFORE UPDATE ON to_dos FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'");
  // The trigger blocks writes but not reads, so the handler finds the task and fails at the update
  // itself.
  Call refused = post("/api/todos/update/" + id, R"({"title":"boom"})", token_);
  // Dropped before anything is checked, since every later update of a task would fail while it
  // exists.
  runSql(db(), "DROP TRIGGER refuse_boom");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"responseCode":0,"responseMessage":"Something went wrong"})");
  EXPECT_EQ(runSql(db(), "SELECT title FROM to_dos WHERE id=" + id), "guarded\n");

  std::string userId = registerUser("refuse@example.com", "pw-refuse");
  runSql(db(),
         "CREATE TRIGGER refuse_user BEFORE UPDATE ON users FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'");
  // This uses the fixture's token because a login stores a digest in the users table, which the
  // trigger would refuse.
  Call refusedUser = post("/api/user/update/" + userId, R"({"first_name":"boom"})", token_);
  runSql(db(), "DROP TRIGGER refuse_user");
  EXPECT_EQ(refusedUser.body, R"({"responseCode":0,"responseMessage":"Something went wrong"})");
  EXPECT_EQ(runSql(db(), "SELECT first_name FROM users WHERE id=" + userId), "Ada\n");

  // A list that cannot be read is a failure, not an empty or null list.
  runSql(db(), "RENAME TABLE to_dos TO to_dos_away, users TO users_away");
  Call tasks = post("/api/todos/get-all", "{}", token_);
  Call users = post("/api/user/get-all", "{}", token_);
  // Both answers are collected first and the tables put back before the checks, so the tests that
  // follow find them under their usual names.
  runSql(db(), "RENAME TABLE to_dos_away TO to_dos, users_away TO users");
  EXPECT_EQ(tasks.body, R"({"responseCode":0,"responseMessage":"Something went wrong"})");
  EXPECT_EQ(users.status, 500);
}

TEST_F(Endpoints, RegistrationChecksInOrder) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  std::string pw72(72, 'p'), pw73(73, 'p');
  // Presence is checked for all four fields before any length: "Al" alone is told about the last
  // name, and its own shortness is reported once nothing is missing. The minimum of 3 is in bytes,
  // so "Él" passes with 2 + 1. The email "e" and the password "x" are accepted as they are. bcrypt
  // takes at most 72 bytes of password, so 72 is accepted and 73 is refused instead of being cut.
  std::vector<Case> cases = {
      {R"({})", 400, "First name is required"},
      {R"({"first_name":"Al"})", 400, "Last name is required"},
      {R"({"first_name":"Al","last_name":"B"})", 400, "Email  is required"},
      {R"({"first_name":"Al","last_name":"B","email":"e"})", 400, "Password  is required"},
      {R"({"first_name":"Al","last_name":"B","email":"e","password":"x"})", 400,
       "First name must be at least 3 characters long"},
      {R"({"first_name":"Él","last_name":"B","email":"e","password":"x"})", 200,
       "User Created Successfully"},
      {R"({"first_name":"Ada","last_name":"B","email":"e72","password":")" + pw72 + "\"}", 200,
       "User Created Successfully"},
      {R"({"first_name":"Ada","last_name":"B","email":"e73","password":")" + pw73 + "\"}", 500,
       "Error hashing password"},
      {"first_name=Ada", 500, "Missing Parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Call r = post("/api/user/create", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(jsonField(r.body, "responseMessage"), c.message);
  }
  // The hashing error must come before the insert, leaving no half-made user.
  EXPECT_EQ(runSql(db(), "SELECT count(*) FROM users WHERE email='e73'"), "0\n");
  std::string hash = runSql(db(), "SELECT password FROM users WHERE email='e72'");
  EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
  // A bcrypt hash has 60 characters and the client adds a newline. A second row with this email
  // would double the size and fail here.
  EXPECT_EQ(hash.size(), 61u);
  // Any longer password sharing the first 72 bytes logs in.
  Call login = post("/api/user/login", R"({"email":"e72","password":")" + pw72 + "zz\"}");
  EXPECT_EQ(login.status, 200) << login.body;
}

TEST_F(Endpoints, LogInAnswersByCase) {
  registerUser("login@example.com", "right");
  struct Case {
    std::string body, contentType;
    int status;
    std::string message;
  };
  // A missing password and an empty one get the same answer. An unknown email and a wrong password
  // are told apart, by 404 and 401.
  std::vector<Case> cases = {
      {R"({"email":"login@example.com"})", "application/json", 400,
       "Email and Password is required"},
      {R"({"email":"login@example.com","password":""})", "application/json", 400,
       "Email and Password is required"},
      {R"({"email":"nobody@example.com","password":"x"})", "application/json", 404,
       "User of this email does not exist"},
      {R"({"email":"login@example.com","password":"wrong"})", "application/json", 401,
       "Invalid username or password. Please try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Call r = post("/api/user/login", c.body, "", c.contentType);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(jsonField(r.body, "responseMessage"), c.message);
  }
  // The body is valid JSON with both fields, so the empty content type alone makes parsing fail.
  Call noType = post("/api/user/login", R"({"email":"a","password":"b"})", "", "");
  EXPECT_EQ(
      noType.body,
      R"({"error":"Unprocessable Entity","responseCode":0,"responseMessage":"Failed to parse request body"})");
}

// Registration accepts an email twice. Login then looks at the row with the lowest id and does not
// try the other one, so the second user's password is refused.
TEST_F(Endpoints, LowestIdWinsAndEarlierTokensStayValid) {
  std::string first = registerUser("twin@example.com", "one");
  std::string second = registerUser("twin@example.com", "two");
  EXPECT_EQ(post("/api/user/login", R"({"email":"twin@example.com","password":"two"})").status,
            401);
  Call a = post("/api/user/login", R"({"email":"twin@example.com","password":"one"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(jsonField(a.body, "id"), first);
  std::string tokenA = jsonField(a.body, "token");
  Call b = post("/api/user/login", R"({"email":"twin@example.com","password":"one"})");
  std::string tokenB = jsonField(b.body, "token");
  // The second login replaced the stored digest, which now matches tokenB.
  EXPECT_EQ(runSql(db(), "SELECT token FROM users WHERE id=" + first), sha256Hex(tokenB) + "\n");
  // The guard accepts tokenA although its digest has been overwritten, so acceptance does not
  // depend on the stored column.
  EXPECT_EQ(post("/api/todos/get-all", "{}", tokenA).status, 200);
}

TEST_F(Endpoints, HashFromAnotherBcryptLogsIn) {
  // This hash differs from the service's own in both prefix and cost, $2b$ with 8 against $2a$
  // with 10, so verification has to take the cost from the hash. The newline that print adds is
  // removed before the value goes into the row.
  const std::string hash = chomp(commandOutput(
      {"/usr/bin/python3", "-c",
       "import bcrypt; print(bcrypt.hashpw(b'from python', bcrypt.gensalt(8)).decode())"}));
  // Stops here if Python gave no hash, as the login below would then fail for an unrelated reason.
  ASSERT_EQ(hash.substr(0, 4), "$2b$");
  // A bcrypt hash consists of letters, digits, $, . and /, so nothing in it can end the SQL
  // literal.
  runSql(db(), "INSERT INTO users (first_name, email, password) VALUES ('Py', 'py@example.com', '" +
                   hash + "')");
  EXPECT_EQ(
      post("/api/user/login", R"({"email":"py@example.com","password":"from python"})").status,
      200);
  runSql(db(),
         "INSERT INTO users (first_name, email, password) VALUES ('Np', 'plain@example.com', "
         "'plaintext')");
  // A stored value that is not a bcrypt hash never matches, not even the identical text, and
  // counts as a wrong password, not as a server error.
  EXPECT_EQ(
      post("/api/user/login", R"({"email":"plain@example.com","password":"plaintext"})").status,
      401);
}

TEST_F(Endpoints, UserUpdateCopiesEveryFieldAndKeepsThePassword) {
  std::string id = registerUser("upd@example.com", "secret");
  // Taken before the update and compared as text afterwards, so any change to either column shows.
  std::string before = runSql(db(), "SELECT password, created_at FROM users WHERE id=" + id);
  Call r = post("/api/user/update/" + id, R"({"first_name":"Only"})", token_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(jsonField(r.body, "last_name"), "");
  EXPECT_EQ(jsonField(r.body, "email"), "");
  // The body gave no expiry time, so the answer carries the zero time, not null.
  EXPECT_EQ(jsonField(r.body, "otp_expiry_time"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(runSql(db(), "SELECT password, created_at FROM users WHERE id=" + id), before);
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // The temporary vector lives until the loop ends. A well-formed id without a row gives 404, and
  // an id that is not a number gives 500, alike for get, update and delete.
  for (const Case& c : std::vector<Case>{{"/api/user/get/99999999", 404, "User not found"},
                                         {"/api/user/update/99999999", 404, "User not found"},
                                         {"/api/user/delete/99999999", 404, "User not found"},
                                         {"/api/user/get/abc", 500, "Something went wrong"},
                                         {"/api/user/update/abc", 500, "Something went wrong"},
                                         {"/api/user/delete/abc", 500, "Something went wrong"}}) {
    Call x = post(c.path, "{}", token_);
    EXPECT_EQ(x.status, c.status) << c.path;
    EXPECT_EQ(jsonField(x.body, "responseMessage"), c.message) << c.path;
  }
}

TEST_F(Endpoints, GuardAndFrameworkAnswersAroundTheRoutes) {
  auto port = ServiceEnvironment::get().port();
  // No such route exists, yet the answer is 401: the guard runs before routing, so a caller
  // without a token does not learn which paths exist under it.
  auto noToken = request(port, "POST", "/api/user/nothing-here");
  EXPECT_EQ(noToken->status, 401);
  EXPECT_EQ(noToken->body,
            R"({"responseCode":0,"responseMessage":"Unauthorized: Token not found"})");
  auto getAll =
      request(port, "GET", "/api/user/get-all", "", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(getAll->status, 405);
  // With a valid token the guard is passed, and an empty id segment matches no route.
  auto noId = request(port, "POST", "/api/user/get/", "", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(noId->status, 404);
  // Login needs no token when posted, but the exemption does not cover GET, which the guard
  // refuses before the method is looked at.
  auto getLogin = request(port, "GET", "/api/user/login");
  EXPECT_EQ(getLogin->status, 401);
}

TEST_F(Endpoints, AnswersWithATokenOrUserRecordsAreNotStoredAndNoneIsSniffed) {
  const uint16_t port = ServiceEnvironment::get().port();
  const std::string id = registerUser("headers@example.com", "secret word");
  const std::string login = R"({"email":"headers@example.com","password":"secret word"})";
  const std::string token = jsonField(post("/api/user/login", login).body, "token");
  // An empty token would turn each case that sends it into a 401.
  ASSERT_FALSE(token.empty());
  // A different address from the one above, so that the create case does not add a twin to the
  // user who logs in.
  const std::string user = R"({"first_name":"Ada","last_name":"Lovelace",)"
                           R"("email":"headers2@example.com","password":"pw"})";
  struct Case {
    std::string method, path, body;
    bool withToken;
    int status;
    bool noStore;
  };
  // Successful answers holding a token or user records must carry no-store; the task list, the
  // root page and the refusals must not. The unknown path outside the guarded routes gives 404
  // without a token, unlike the one under /api/user. The login case runs first and replaces the
  // stored digest, but the token taken earlier stays usable for the rest.
  const Case cases[] = {
      {"POST", "/api/user/login", login, false, 200, true},
      {"POST", "/api/user/create", user, false, 200, true},
      {"POST", "/api/user/get-all", "{}", true, 200, true},
      {"POST", "/api/user/get/" + id, "{}", true, 200, true},
      {"POST", "/api/user/update/" + id, R"({"first_name":"Grace"})", true, 200, true},
      {"POST", "/api/todos/get-all", "{}", true, 200, false},
      {"GET", "/", "", false, 200, false},
      {"POST", "/api/nowhere", "", false, 404, false},
      {"POST", "/api/user/get-all", "{}", false, 401, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (c.withToken) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = request(port, c.method, c.path, c.body, headers);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    // Counted as well as compared, because a header added twice would still show the right value.
    EXPECT_EQ(r->count("X-Content-Type-Options"), 1u) << c.path;
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << c.path;
    // An absent header reads as an empty string, so the empty expectation means that no
    // Cache-Control was sent.
    EXPECT_EQ(r->header("Cache-Control"), c.noStore ? "no-store" : "") << c.path;
  }
}

}  // namespace
}  // namespace todo::testing
