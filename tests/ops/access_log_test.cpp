// The access log's line (fields, escaping, request id choice) and its
// writing: whole lines from many threads, the file reopened after a move,
// and a file that cannot take more (whole lines kept, the rest counted).
#include "ops/access_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace todo::ops {
namespace {

// Checks the access log at two levels. The first two tests fill an AccessEntry by hand and compare
// the strings that requestIdOf and appendAccessLine make of it, with no file involved. The other
// two open a real AccessLog in a temporary directory, pass entries to Record, call Flush and only
// then read the file back through linesOf. The last one also changes the process's file size limit
// and its SIGXFSZ handling, and puts both back before it ends.
constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

// A request id header wins when it is well formed: 128 characters are still taken, 129 are not.
// Otherwise the 32 hex digits of the traceparent are used, and if that is malformed too the result
// is empty. Version 00 must end after the flags, while 01 may carry more, provided a "-" comes
// first.
TEST(AccessLogRequestId, HeaderThenTraceparentElseNone) {
  const std::string tp = "00-" + std::string(kTrace) + "-00f067aa0ba902b7-01";
  struct Case {
    std::string requestId, traceparent, expected;
  };
  const std::vector<Case> cases = {
      {"abc-1.2_3:4", tp, "abc-1.2_3:4"},
      {std::string(128, 'a'), "", std::string(128, 'a')},
      {std::string(129, 'a'), tp, std::string(kTrace)},  // too long: the trace id
      {"has space", tp, std::string(kTrace)},
      {"quote\"", "", ""},
      {"", tp, std::string(kTrace)},
      {"", "01-" + std::string(kTrace) + "-00f067aa0ba902b7-01-later", std::string(kTrace)},
      {"", tp + "-x", ""},                                                  // 00 has no more fields
      {"", "01-" + std::string(kTrace) + "-00f067aa0ba902b7-01x", ""},      // no "-" after
      {"", "ff-" + std::string(kTrace) + "-00f067aa0ba902b7-01", ""},       // invalid version
      {"", "00-" + std::string(32, '0') + "-00f067aa0ba902b7-01", ""},      // zero trace id
      {"", "00-" + std::string(kTrace) + "-0000000000000000-01", ""},       // zero parent id
      {"", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", ""},  // upper case
      {"", "00-" + std::string(kTrace) + "_00f067aa0ba902b7-01", ""},       // separator
      {"", tp.substr(0, tp.size() - 1), ""},                                // short
  };
  for (const Case& c : cases) {
    AccessEntry e;
    e.requestIdHeader = c.requestId;
    e.traceparent = c.traceparent;
    EXPECT_EQ(requestIdOf(e), c.expected) << c.requestId << " | " << c.traceparent;
  }
}

TEST(AccessLogLine, FieldsInOrderAndOutsideTextEscaped) {
  AccessEntry e;
  e.client = "127.0.0.1";
  e.method = "GET";
  // The 12 bytes mix the escaping cases: a quote, a backslash, two control bytes, a valid two-byte
  // UTF-8 character (c3 a9) that must pass unchanged, and a lone ff that must come out as U+FFFD
  // (ef bf bd).
  e.path = std::string_view("/a\"b\\c\x01\x7f\xc3\xa9\xff/", 12);
  e.status = 404;
  e.bytes = 17;
  e.duration = std::chrono::microseconds(1234);
  // 1700000000 seconds plus 42 microseconds, so the expected time also proves that the fraction is
  // zero-padded to six digits.
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000000042));
  std::string line;
  appendAccessLine(line, e, at, "id-1");
  EXPECT_EQ(line,
            R"({"time":"2023-11-14T22:13:20.000042Z","client":"127.0.0.1","method":"GET",)"
            R"("path":"/a\"b\\c\u0001\u007f)"
            "\xc3\xa9\xef\xbf\xbd"
            R"(/","status":404,"bytes":17,"duration_us":1234,"user_id":null,"request_id":"id-1"})"
            "\n");
  e.userId = -7;
  line.clear();
  appendAccessLine(line, e, at, "id-1");
  EXPECT_NE(line.find(R"("user_id":-7,)"), std::string::npos) << line;
}

// A last line without its newline is returned too, so a fragment left by a cut-off write shows up
// as an extra line without a closing brace.
std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AccessLogFile, WholeLinesFromManyThreadsAndReopenAfterAMove) {
  const std::filesystem::path dir = testing::makeTempDir("todo-access-log");
  const std::filesystem::path path = dir / "access.log";
  auto opened = AccessLog::Open(path.string(), std::chrono::milliseconds(5));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  AccessLog& log = **opened;

  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // The thread number goes in the path and the loop index in the byte count, so each line
      // tells who wrote it and in which place.
      const std::string path = "/thread/" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        AccessEntry e;
        e.path = path;
        e.status = 200;
        e.bytes = static_cast<uint64_t>(i);
        log.Record(e);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  log.Flush();
  std::vector<std::string> lines = linesOf(path);
  ASSERT_EQ(lines.size(), size_t{kThreads} * kLines);
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    // Skips the 8 characters of "/thread/" to reach the thread number, which is read as a single
    // digit: kThreads must stay at 10 or below.
    const size_t at = line.find("/thread/") + 8;
    const int t = line[at] - '0';
    // Each thread's lines are whole and in its order.
    ASSERT_NE(line.find(",\"bytes\":" + std::to_string(next[t]++) + ","), std::string::npos);
  }

  // A rename leaves the open descriptor on the moved file, so the entry recorded before Reopen
  // belongs there, giving 8001 lines, and the new file holds just the one recorded after it.
  std::filesystem::rename(path, dir / "access.log.1");
  AccessEntry last;
  last.path = "/before-reopen";
  log.Record(last);
  ASSERT_TRUE(log.Reopen().ok());
  last.path = "/after-reopen";
  log.Record(last);
  log.Flush();
  EXPECT_EQ(linesOf(dir / "access.log.1").size(), size_t{kThreads} * kLines + 1);
  ASSERT_EQ(linesOf(path).size(), 1u);
  EXPECT_NE(linesOf(path)[0].find("/after-reopen"), std::string::npos);

  // Opening fails when the parent directory does not exist.
  EXPECT_FALSE(AccessLog::Open((dir / "missing" / "x.log").string()).ok());
  opened->reset();
  std::filesystem::remove_all(dir);
}

// The file stops growing in the middle of a flush (here a file size limit,
// as a full disk would): the line cut short is taken back, and the lines not
// written are counted once writing works again.
TEST(AccessLogFile, AFullFileKeepsWholeLinesAndCountsTheDroppedOnes) {
  const std::filesystem::path dir = testing::makeTempDir("todo-access-log-full");
  const std::filesystem::path path = dir / "access.log";
  // The test counts on all twenty lines still waiting when the size limit is set, hence the
  // interval of an hour.
  auto opened = AccessLog::Open(path.string(), std::chrono::hours(1));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  AccessLog& log = **opened;
  // Makes every line longer than 150 bytes, so at most six of the twenty fit in the 1000 bytes
  // allowed below.
  const std::string padding(150, 'p');
  auto record = [&](const std::string& path) {
    AccessEntry e;
    e.path = path;
    e.status = 200;
    log.Record(e);
  };
  constexpr int kLines = 20;
  for (int i = 0; i < kLines; ++i) record("/" + std::to_string(i) + padding);

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Lowers the soft limit alone: the hard limit stays, so the process may raise the soft one again
  // afterwards.
  small.rlim_cur = 1000;  // a few lines and part of one more
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
  // an error instead.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  log.Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  const std::vector<std::string> kept = linesOf(path);
  ASSERT_GE(kept.size(), 1u);
  ASSERT_LT(kept.size(), size_t{kLines});

  record("/after");
  log.Flush();
  const std::string said = ::testing::internal::GetCapturedStderr();
  signal(SIGXFSZ, previous);
  const std::vector<std::string> lines = linesOf(path);
  // Just "/after" is added: the dropped lines are not written later. With 3 lines kept, the
  // message must report 17 dropped.
  ASSERT_EQ(lines.size(), kept.size() + 1);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_NE(lines.back().find("\"/after\""), std::string::npos);
  EXPECT_NE(said.find("lines are dropped until a write succeeds"), std::string::npos) << said;
  EXPECT_NE(said.find(": " + std::to_string(kLines - kept.size()) + " lines dropped"),
            std::string::npos)
      << said;
  opened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace todo::ops
