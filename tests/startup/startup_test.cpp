// Start-up of the real binary: its progress lines, fatal lines and exit
// statuses. USES_PORT_8000: these tests run one at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace todo::testing {
namespace {

// Matched against the whole of stderr. Since `.` does not match a line feed, a second line makes
// the match fail, and that is how the tests check for exactly one log line. Group 1 is the message
// without the date, the time and the final line feed.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// A config of nullopt leaves the config folder uncreated, while "" writes an empty config.json, so
// a missing file and an empty one stay separate cases.
std::string workDir(const std::string& dotenv, const std::optional<std::string>& config) {
  std::string dir = makeTempDir("todo-startup");
  writeFile(dir + "/.env", dotenv);
  if (config) {
    mkdir((dir + "/config").c_str(), 0755);
    writeFile(dir + "/config/config.json", *config);
  }
  return dir;
}

// The progress lines without the statement log's slow-statement entries, which
// a loaded machine may print between them (each "\r\n", date, two lines).
std::string progressLines(const std::string& out) {
  // The match takes the entry's leading "\r\n" and both of its lines, so the lines around it join
  // up again: "TRUE\n", an entry, then "Migrated DB!" becomes "TRUE\nMigrated DB!".
  static const std::regex kSlowEntry(
      "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} [^\n]*SLOW SQL[^\n]*\n[^\n]*\n");
  return std::regex_replace(out, kSlowEntry, "");
}

// Reports a mismatch through its return value instead of failing the test itself. A caller that
// checks how the message starts then fails with the full stderr in its output.
std::string fatalMessage(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, kLogLine)) return "unexpected stderr: " + err;
  return m[1];
}

// The folder as getcwd() names it (no links).
std::string realPath(const std::string& dir) {
  char resolved[PATH_MAX];
  // If the path cannot be resolved, the caller gets it back unchanged.
  return ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : dir;
}

// A TCP port that nothing on 127.0.0.1 listens on at the moment.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which asks the kernel to pick an unused port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Overwrites addr with the bound address, the one place where the chosen port can be read. It
  // comes in network byte order, hence the ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(Startup, FatalSettingsEndWithOneLogLineAndStatus1) {
  // `expectedPrefix` is read in three ways. Without a .env it is completed with the folder and
  // compared as a whole, the value "authSecret" is looked for anywhere in the message, and other
  // values must stand at its start.
  struct Case {
    const char* name;
    bool dotenv;
    std::optional<std::string> config;
    std::string expectedPrefix;
  };
  std::string db = createScratchDatabase("startup");
  std::vector<Case> cases = {
      // Names the folder it looked in: the working directory.
      {"no .env", false, "{\"authSecret\":\"k\"}", "Error loading .env file in "},
      {"no config", true, std::nullopt, "Error opening JSON file:open ./config/config.json: "},
      {"bad json", true, "{\"port\":\"8000\"}", "Error parsing JSON file:"},
      {"empty json", true, "", "Error parsing JSON file:unexpected end of JSON input"},
      {"no secret", true, "{\"migrate\":\"TRUE\"}", "authSecret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = workDir(testDotEnv(db), c.config);
    // workDir writes a .env in each folder, so this case has to remove it again before the process
    // starts.
    if (!c.dotenv) unlink((dir + "/.env").c_str());
    ServerProcess p(dir);
    // A timeout yields an empty optional, which is not equal to 1, so a process that hangs fails
    // here too. EXPECT lets the remaining cases run.
    EXPECT_EQ(p.waitExit(10000), 1);
    std::string message = fatalMessage(p.err());
    if (!c.dotenv) {
      EXPECT_EQ(message,
                c.expectedPrefix + realPath(dir) + ": open .env: no such file or directory");
    } else if (c.expectedPrefix == "authSecret") {
      EXPECT_NE(message.find("authSecret"), std::string::npos) << message;
    } else {
      // rfind with position 0 tries a match at the very start and nowhere else, so 0 means "starts
      // with" and npos means it does not. The other tests here use the same idiom.
      EXPECT_EQ(message.rfind(c.expectedPrefix, 0), 0u) << message;
    }
  }
}

// `--version` and `--help` wherever they stand answer before any setting is
// read (the directory has none) and exit 0; any other argument, even a near
// miss, is ignored, so start-up goes on and stops at the missing .env as
// always.
TEST(Startup, VersionFlagPrintsVersionAndCommitOtherArgumentsAreIgnored) {
  // The commit part is optional as a whole: the version alone passes, and so does the version
  // followed by " (commit 0a1b2c3)" or " (commit 0a1b2c3-dirty)". Fewer than seven hex digits do
  // not.
  const std::regex kVersion("^todo-api " TODO_VERSION R"(( \(commit [0-9a-f]{7,}(-dirty)?\))?\n$)");
  std::string empty = makeTempDir("todo-version");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--port=1", "--version", "x"}}) {
    ServerProcess p(empty, {}, args);
    ASSERT_EQ(p.waitExit(10000), 0) << p.err();
    EXPECT_TRUE(std::regex_match(p.out(), kVersion)) << p.out();
    EXPECT_EQ(p.err(), "");
  }
  // `--help`, wherever it stands, prints the usage and exits 0 without
  // starting; the usage points at the settings and at --version.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"x", "--help"}}) {
    ServerProcess p(empty, {}, args);
    ASSERT_EQ(p.waitExit(10000), 0) << p.err();
    EXPECT_EQ(p.out().rfind("Usage: todo-api [--help | --version]\n", 0), 0u) << p.out();
    EXPECT_NE(p.out().find("docs/OPERATIONS.md"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("  --version"), std::string::npos) << p.out();
    EXPECT_EQ(p.err(), "");
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-v"}, {"--version=1"}, {"version"}, {"-help"}}) {
    SCOPED_TRACE(args[0]);
    ServerProcess p(empty, {}, args);
    EXPECT_EQ(p.waitExit(10000), 1);
    EXPECT_EQ(fatalMessage(p.err()).rfind("Error loading .env file in ", 0), 0u) << p.err();
    // Nothing may reach stdout before the .env is loaded, neither a version nor a progress line.
    EXPECT_EQ(p.out(), "");
  }
}

TEST(Startup, ServesAfterPrintingItsLinesInOrder) {
  std::string db = createScratchDatabase("startup");
  // The JSON host differs from the server that the .env points at. The test expects it to be
  // printed while the connection still succeeds, so the connection follows the .env.
  std::string dir =
      workDir(testDotEnv(db),
              R"({"database":{"host":"db.example"},"authSecret":"s3cret","migrate":"TRUE"})");
  ServerProcess p(dir, {"NO_COLOR=1"});
  ASSERT_TRUE(p.waitListening(8000, 20000)) << p.out() << p.err();
  // The socket listens a moment before the banner is written (a slow,
  // sanitized build shows the gap).
  for (int i = 0; i < 500 && p.out().find("handlers") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string out = progressLines(p.out());
  // The third line echoes the migrate setting, and the fourth appears because that setting is
  // "TRUE".
  std::string expectedHead = "host db.example\nDatabase connected! 😊\nTRUE\nMigrated DB! 🎉\n";
  EXPECT_EQ(out.substr(0, expectedHead.size()), expectedHead) << out;
  EXPECT_NE(out.find("handlers  18"), std::string::npos)
      << "banner names the handler count: " << out;
  auto welcome = request(8000, "GET", "/");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->status, 200);
  EXPECT_EQ(welcome->body, "Welcome 😊");
  // Both tables exist now.
  EXPECT_EQ(runSql(db, "SHOW TABLES"), "to_dos\nusers\n");
}

// Both the key and the value are in the other letter case. The key is still recognised, as the
// echoed "true" shows, but the value does not switch migration on, so the database stays without
// tables.
TEST(Startup, MigrateOnlyWhenExactlyTRUE) {
  std::string db = createScratchDatabase("startup");
  std::string dir =
      workDir(testDotEnv(db), R"({"database":{"host":"h"},"authSecret":"k","MIGRATE":"true"})");
  ServerProcess p(dir);
  ASSERT_TRUE(p.waitListening(8000, 20000)) << p.out() << p.err();
  EXPECT_EQ(progressLines(p.out()).rfind("host h\nDatabase connected! 😊\ntrue\n", 0), 0u)
      << p.out();
  EXPECT_EQ(runSql(db, "SHOW TABLES"), "");
}

TEST(Startup, UnreachableDatabaseEndsWithPanicAndStatus2) {
  int port = freePort();  // nothing listens there
  // The settings are complete, so loading them succeeds and the failure comes from the connection
  // attempt.
  std::string dotenv = "DB_USER=x\nDB_PROTOCOL=tcp\nDB_ADDRESS=127.0.0.1:" + std::to_string(port) +
                       "\nDB_NAME=x\nDB_CHARSET=utf8mb4\nDB_PARSETIME=true\nDB_LOC=UTC\n";
  std::string dir = workDir(dotenv, R"({"database":{"host":"h"},"authSecret":"k"})");
  ServerProcess p(dir);
  EXPECT_EQ(p.waitExit(20000), 2);
  std::string out = p.out();
  EXPECT_EQ(out.rfind("host h\n", 0), 0u) << out;
  EXPECT_NE(out.find("failed to initialize database, got error "), std::string::npos) << out;
  // Checked directly and not through fatalMessage, because the panic line carries no date and
  // would not match kLogLine.
  EXPECT_EQ(p.err().rfind("panic: Failed to connect to db\n", 0), 0u) << p.err();
}

TEST(Startup, PortTakenEndsWithFailedToListen) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed while connections from an earlier test on port 8000 are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8000);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding alone would not be enough: Linux lets two SO_REUSEADDR sockets share a port as long as
  // neither is listening.
  ASSERT_EQ(listen(fd, 1), 0);
  std::string db = createScratchDatabase("startup");
  std::string dir = workDir(testDotEnv(db), R"({"database":{"host":"h"},"authSecret":"k"})");
  ServerProcess p(dir);
  EXPECT_EQ(p.waitExit(20000), 1);
  // Closed after the process has ended, so the port stays taken for its whole start-up.
  close(fd);
  // The empty third line is the migrate setting, which this config leaves out. The database is
  // connected before the port is tried.
  EXPECT_EQ(progressLines(p.out()).rfind("host h\nDatabase connected! 😊\n\n", 0), 0u) << p.out();
  EXPECT_EQ(fatalMessage(p.err()).rfind("failed to listen: ", 0), 0u) << p.err();
}

TEST(Startup, ListenAddressFromDotEnvIsWhereItServes) {
  std::string db = createScratchDatabase("startup");
  int port = freePort();
  std::string listen = "127.0.0.2:" + std::to_string(port);
  std::string dir = workDir(testDotEnv(db) + "LISTEN_ADDRESS=" + listen + "\n",
                            R"({"database":{"host":"h"},"authSecret":"k"})");
  ServerProcess p(dir, {"NO_COLOR=1"});
  ASSERT_TRUE(p.waitListening(port, 20000, "127.0.0.2")) << p.out() << p.err();
  auto welcome = requestTo("127.0.0.2", static_cast<uint16_t>(port), "GET", "/");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->status, 200);
  EXPECT_NE(p.out().find("http://127.0.0.2:" + std::to_string(port)), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("(bound on host 127.0.0.2 and port " + std::to_string(port) + ")"),
            std::string::npos)
      << p.out();
  // Bound to that address only.
  EXPECT_FALSE(request(static_cast<uint16_t>(port), "GET", "/"));
}

TEST(Startup, UnusableListenAddressEndsWithALogLineNamingItAndStatus1) {
  std::string db = createScratchDatabase("startup");
  // 192.0.2.1 is a documentation address no interface here holds.
  for (std::string value : {"127.0.0.2", "localhost:8000", "127.0.0.2:70000", "192.0.2.1:8000"}) {
    SCOPED_TRACE(value);
    std::string dir = workDir(testDotEnv(db), R"({"database":{"host":"h"},"authSecret":"k"})");
    // Set through the environment here, while the test above sets it in the .env.
    ServerProcess p(dir, {"LISTEN_ADDRESS=" + value});
    EXPECT_EQ(p.waitExit(20000), 1);
    std::string message = fatalMessage(p.err());
    EXPECT_NE(message.find(value), std::string::npos) << message;
  }
}

TEST(Startup, UnusableAnswerBudgetEndsWithALogLineNamingItAndStatus1) {
  std::string db = createScratchDatabase("startup");
  // Zero, a number with a unit and a negative number must each be refused, not rounded or replaced
  // by a default.
  for (std::string value : {"0", "64MB", "-1"}) {
    SCOPED_TRACE(value);
    std::string dir = workDir(testDotEnv(db), R"({"database":{"host":"h"},"authSecret":"k"})");
    ServerProcess p(dir, {"ANSWER_MEMORY_BUDGET=" + value});
    EXPECT_EQ(p.waitExit(20000), 1);
    std::string message = fatalMessage(p.err());
    // The message has to quote the setting as it was given, for example ANSWER_MEMORY_BUDGET
    // "64MB".
    EXPECT_NE(message.find("ANSWER_MEMORY_BUDGET \"" + value + "\""), std::string::npos) << message;
  }
}

// Instances started together on an empty database with migrate "TRUE": the
// tables are created once and every instance migrates cleanly and serves.
TEST(Startup, InstancesStartedTogetherMigrateOneAfterAnother) {
  std::string db = createScratchDatabase("startup");
  // One port number serves all three instances, since each binds it on a loopback address of its
  // own.
  int port = freePort();
  const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<ServerProcess>> instances;
  for (const std::string& host : hosts) {
    std::string dir =
        workDir(testDotEnv(db) + "LISTEN_ADDRESS=" + host + ":" + std::to_string(port) + "\n",
                R"({"database":{"host":"h"},"authSecret":"k","migrate":"TRUE"})");
    // Every process is started before the first wait below, so that their start-ups overlap.
    // Waiting inside this loop would run the migrations one by one and test nothing.
    instances.push_back(
        std::make_unique<ServerProcess>(dir, std::vector<std::string>{"NO_COLOR=1"}));
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    ServerProcess& p = *instances[i];
    ASSERT_TRUE(p.waitListening(port, 30000, hosts[i])) << p.out() << p.err();
    // No failed statement between the lines: none raced another's CREATE.
    EXPECT_EQ(
        progressLines(p.out()).rfind("host h\nDatabase connected! 😊\nTRUE\nMigrated DB! 🎉\n", 0),
        0u)
        << p.out();
    auto welcome = requestTo(hosts[i], static_cast<uint16_t>(port), "GET", "/");
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->status, 200);
  }
  EXPECT_EQ(runSql(db, "SHOW TABLES"), "to_dos\nusers\n");
  // Counts the columns of both tables together, so a table created only in part would change the
  // total. The query names the schema itself and needs no current database.
  EXPECT_EQ(runSql("", "SELECT count(*) FROM information_schema.columns WHERE table_schema = '" +
                           db + "'"),
            "19\n");
}

}  // namespace
}  // namespace todo::testing
