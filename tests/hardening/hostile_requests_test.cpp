// What a stranger's bytes may cost, tried as an attacker would, without a
// token where none is needed: stacked and unknown content codings, bodies
// that decode past the limit, framing that two readers could take apart
// differently, connections past the descriptor limit or held by one address,
// bodies trickled and answers left unread, lists and reports past their
// budgets. Each gets its answer within a bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "database/database.h"
#include "endpoints/service_fixture.h"
#include "hardening.h"
#include "pdf/pdf_tools.h"
#include "routes/routes.h"
#include "support/coded_body.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "web/app.h"

namespace todo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A server child of the test with its descriptor limit lowered, as
// `prlimit --nofile` would: its connection cap follows the limit.
pid_t serveWithDescriptorLimit(rlim_t limit, uint16_t& port) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    rlimit lowered{limit, limit};
    setrlimit(RLIMIT_NOFILE, &lowered);
    web::App app(web::ServerOptions{
        .ioThreads = 1, .store = {.inFlight = 4, .queued = 4}, .reports = {.inFlight = 1}});
    app.Get("/", [](web::Context& c) {
      c.Send("Welcome");
      return web::Done();
    });
    if (!app.Start("127.0.0.1", 0).ok()) _exit(1);
    const uint16_t bound = app.Port();
    if (write(pipeFds[1], &bound, sizeof bound) != sizeof bound) _exit(1);
    for (;;) pause();
  }
  close(pipeFds[1]);
  if (child < 0 || read(pipeFds[0], &port, sizeof port) != sizeof port) port = 0;
  close(pipeFds[0]);
  return child;
}

// First in the file: the server is forked before this process runs threads
// of its own.
TEST(DescriptorLimit, AServerAtItsDescriptorLimitStillAnswers) {
  uint16_t port = 0;
  const pid_t server = serveWithDescriptorLimit(256, port);
  ASSERT_GT(server, 0);
  ASSERT_NE(port, 0);
  // More bare connections than the server has descriptors: once past its
  // cap they are answered 503, and later ones are closed, never left silent.
  std::vector<std::unique_ptr<HttpConnection>> held;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port, 2000));
    ASSERT_TRUE(held.back()->connected());
  }
  for (auto& conn : held) {
    if (conn->closedByPeer(10)) ++refused;
  }
  EXPECT_GT(refused, 0);
  // A fresh client gets an answer at once.
  const Clock::time_point start = Clock::now();
  auto r = request(port, "GET", "/");
  EXPECT_LT(secondsSince(start), 1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  held.clear();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto again = request(port, "GET", "/");
    served = again && again->status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
}

// The same service as start-up builds, with tight budgets and a brisk
// minimum rate, over the process's store (DBConn, set by
// ServiceEnvironment), plus a route with a large answer of its own.
class TightService {
 public:
  static constexpr uint64_t kBudget = 1 << 20;
  static constexpr size_t kBigAnswer = 32 << 20;
  TightService()
      : app_(web::ServerOptions{.ioThreads = 1,
                                .maxConnectionsPerClient = 3,
                                .minRate = 64 * 1024,
                                .rateGrace = 1s,
                                .answerBudget = kBudget,
                                .bodyBudget = kBudget}) {
    SetupRoutes(app_, throttle_);
    app_.Get("/big", [](web::Context& c) {
      c.Send(std::string(kBigAnswer, 'b'));
      return web::Done();
    });
    port_ = startOnLoopback(app_);
  }
  uint16_t port() const { return port_; }
  size_t openConnections() const { return app_.OpenConnections(); }
  // Until the server has seen the test's earlier connections go, which
  // count against the cap per address.
  void settle() const {
    const Clock::time_point start = Clock::now();
    while (openConnections() > 0 && secondsSince(start) < 10) std::this_thread::sleep_for(10ms);
  }

 private:
  LoginThrottle throttle_;
  web::App app_;
  uint16_t port_ = 0;
};

// Points `conn` at the server again from another loopback source address.
bool connectFrom(const char* source, uint16_t port, HttpConnection& conn) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  // The connection from 127.0.0.1 that `conn` opened gives way to this one.
  return dup2(fd, conn.fd()) >= 0 && close(fd) == 0;
}

class HostileRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pdftest::ScratchDir;
    ServiceEnvironment::get();
    tight_ = new TightService;
  }
  static void TearDownTestSuite() {
    delete tight_;
    delete dir_;
  }
  static inline pdftest::ScratchDir* dir_ = nullptr;
  static inline TightService* tight_ = nullptr;
};

std::string withHead(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST_F(HostileRequests, EachIsAnsweredAsRefusedWithinItsBound) {
  const std::string task = R"({"title":"coded"})";
  const std::string create =
      "POST /api/todos/create HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer " +
      tokenFor(1) + "\r\n";
  // 601 gzip layers of a small body: every layer was work before.
  std::string layers = task;
  std::string codings = "gzip";
  for (int i = 0; i < 600; ++i) codings += ",gzip";
  for (int i = 0; i < 8; ++i) layers = deflateWith(layers, 31);
  // 256 MiB of zeros in a quarter of a megabyte: decoding stops at 4 MiB.
  const std::string overLimit = deflateWith(std::string(1 << 20, '\0'), 31, 256);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::pair<const char*, const char*> header;  // an answer header that must be there
  };
  const std::vector<Case> cases = {
      {"601 stacked codings",
       withHead(create + "Content-Encoding: " + codings + "\r\n", layers),
       415,
       {"Accept-Encoding", "gzip, deflate, br"}},
      {"an unknown coding",
       withHead(create + "Content-Encoding: x-evil\r\n", task),
       415,
       {"Accept-Encoding", "gzip, deflate, br"}},
      {"a coding over a second line",
       withHead(create + "Content-Encoding: gzip\r\nContent-Encoding: zstd\r\n", task),
       415,
       {"Accept-Encoding", "gzip, deflate, br"}},
      {"decoded past 4 MiB",
       withHead(create + "Content-Encoding: gzip\r\n", overLimit),
       413,
       {"Connection", "close"}},
      {"deflate, then gzip, as listed",
       withHead(create + "Content-Encoding: deflate, gzip\r\n",
                deflateWith(deflateWith(task, 15), 31)),
       200,
       {"Content-Type", "application/json"}},
      {"folded Transfer-Encoding with an empty first line",
       "POST /api/user/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       400,
       {"Connection", "close"}},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, {"Connection", "close"}},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, {"Connection", "close"}},
      {"gzip as a transfer coding",
       "POST /api/user/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       501,
       {"Connection", "close"}},
      {"chunked twice",
       "POST /api/user/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
       "0\r\n\r\n",
       400,
       {"Connection", "close"}},
      {"two Authorization lines",
       "POST /api/todos/get-all HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + tokenFor(1) +
           "\r\nAuthorization: Bearer x\r\nContent-Length: 0\r\n\r\n",
       400,
       {"Connection", "close"}},
      {"two Content-Type lines",
       withHead("POST /api/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\n"
                "Content-Type: application/json\r\n",
                "{}"),
       400,
       {"Connection", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeakMemory();
    const long rssBefore = procStatusKb("VmRSS");
    const Clock::time_point start = Clock::now();
    HttpConnection conn(ServiceEnvironment::get().port());
    auto r = conn.exchange(c.request);
    const double seconds = secondsSince(start);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header(c.header.first), c.header.second);
    if (c.status != 200) {
      EXPECT_TRUE(conn.closedByPeer());
    }
    // Refused before any work that grows with what the client asked for:
    // a bounded decode at most (a few times the 4 MiB limit, with room for
    // a sanitizer's shadow memory).
    EXPECT_LT(seconds, 5.0);
    EXPECT_LT(procStatusKb("VmHWM") - rssBefore, 64 * 1024);
  }
}

TEST_F(HostileRequests, OneAddressHoldsItsCapOfConnectionsOthersAreServed) {
  tight_->settle();
  std::vector<std::unique_ptr<HttpConnection>> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(std::make_unique<HttpConnection>(tight_->port()));
    ASSERT_EQ(mine.back()->exchange(requestText("GET", "/"))->status, 200);
  }
  HttpConnection fourth(tight_->port());
  auto r = fourth.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable: too many open connections from this address");
  // Another address is another client.
  HttpConnection other(tight_->port());
  ASSERT_TRUE(connectFrom("127.0.0.2", tight_->port(), other));
  auto served = other.exchange(requestText("GET", "/"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
}

TEST_F(HostileRequests, ATrickledBodyIsCutAtTheMinimumRate) {
  tight_->settle();
  HttpConnection conn(tight_->port(), 20000);
  ASSERT_TRUE(
      conn.send("POST /api/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                "Content-Length: 100\r\n\r\n{"));
  const Clock::time_point start = Clock::now();
  std::optional<HttpResponse> r;
  // A byte every 100 ms: far below 64 KiB/s, and never 60 s between reads.
  for (int i = 0; i < 50 && conn.pending().empty(); ++i) {
    if (!conn.send(" ")) break;
    r = conn.read(false, 100);
    if (r) break;
  }
  if (!r) r = conn.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 408);
  // The grace (1 s) and a moment for a byte or two.
  EXPECT_LT(secondsSince(start), 3.0);
}

TEST_F(HostileRequests, AnAnswerLeftUnreadIsCut) {
  tight_->settle();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(tight_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string get = requestText("GET", "/big");
  ASSERT_EQ(send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  // The answer is 32 MiB; what the kernels' buffers took moves on the
  // rate's account, the rest never does: the server gives up well before
  // its 60 s between writes.
  const Clock::time_point start = Clock::now();
  while (tight_->openConnections() == 0 && secondsSince(start) < 5) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tight_->openConnections(), 1u);
  while (tight_->openConnections() > 0 && secondsSince(start) < 30) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(secondsSince(start), 30.0);
  EXPECT_EQ(tight_->openConnections(), 0u);
  std::cout << "unread answer cut after " << secondsSince(start) << " s\n";
  close(fd);
}

TEST_F(HostileRequests, BodiesHeldOpenCountAgainstTheirBudget) {
  tight_->settle();
  // Two bodies of 600 KB on their way: the second does not fit 1 MiB.
  const std::string head =
      "POST /api/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 600000\r\n\r\n";
  HttpConnection first(tight_->port());
  ASSERT_TRUE(first.send(head + "{"));
  std::this_thread::sleep_for(100ms);
  HttpConnection second(tight_->port());
  auto r = second.exchange(head + "{");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
}

TEST_F(HostileRequests, ListsAndReportsPastTheBudgetAreRefusedCheaply) {
  tight_->settle();
  // 64 tasks of 1 MiB each: 64 MiB to read, encode and send whole.
  runSql(ServiceEnvironment::get().database(),
         "INSERT INTO to_dos (title, completed) SELECT REPEAT('t', 1048576), 0 FROM seq_1_to_64");
  const std::string token = tokenFor(1);
  auto list = [&](uint16_t port) {
    const Clock::time_point start = Clock::now();
    auto r =
        request(port, "POST", "/api/todos/get-all", "", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(r.has_value());
    return std::pair{r ? r->status : 0, secondsSince(start)};
  };
  const auto [wholeStatus, whole] = list(ServiceEnvironment::get().port());
  EXPECT_EQ(wholeStatus, 200);
  // Refused after its first mebibyte, the statement ended on the server:
  // far less than the whole list costs.
  for (int i = 0; i < 3; ++i) {
    const auto [status, refused] = list(tight_->port());
    EXPECT_EQ(status, 503);
    EXPECT_LT(refused, whole / 4) << "whole list " << whole << " s";
  }
  runSql(ServiceEnvironment::get().database(), "DELETE FROM to_dos WHERE LENGTH(title) > 1000");

  // 100 KB of one-digit cells: its working memory does not fit 1 MiB.
  std::string table = R"({"header":["a"],"fileName":"refused","data":[[0)";
  while (table.size() < 100'000) table += ",0";
  table += "]]}";
  for (std::string_view path : {"/api/report/generate-excel", "/api/report/generate-pdf"}) {
    SCOPED_TRACE(path);
    auto r = request(tight_->port(), "POST", path, table,
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Retry-After"), "1");
  }
  EXPECT_TRUE(fs::is_empty("generated_files"));
}

}  // namespace
}  // namespace todo::testing
