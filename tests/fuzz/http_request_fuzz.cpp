// Fuzz target for a raw request through the whole HTTP layer: the server's
// own head reader and body framing, the router (405/404, :id, prefixes), the
// CORS middleware, the token guard and every handler, served in-process on a
// loopback port exactly as start-up registers them.
//
// The store is a handle whose server refuses connections (a closed local
// port), so handlers reach their store-failure answers; everything before
// the store (guard, path ids, body decoding, validation, report files) runs
// for real. Each occurrence of "@T@" in the input becomes a valid bearer
// token for user 1, so the fuzzer can get past the guard.
//
// Checks, beyond "no crash, no leak, no undefined behaviour":
//   - the server never hangs: every connection ends within 10 s of the
//     client's half-close;
//   - every answer on the connection starts with "HTTP/1.1 ", a known status
//     code, and never names a Server;
//   - the service keeps serving: GET / answers 200 "Welcome 😊" after any
//     input (checked every 64 inputs and at the first);
//   - nothing appears in the working directory besides generated_files/,
//     uploads/ and the logo copy.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "auth/token.h"
#include "database/database.h"
#include "documents/pdf.h"
#include "random_table.h"
#include "routes/routes.h"
#include "sql/dsn.h"
#include "web/app.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

constexpr std::string_view kKey = "fuzz-signing-key";
constexpr std::string_view kTokenMark = "@T@";

struct Service;
Service& service();

struct Service {
  fs::path dir;
  std::string token;
  todo::LoginThrottle throttle;  // declared before the App, which serves from it
  todo::web::App app;

  Service() {
    char tmpl[] = "/tmp/http-fuzz.XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    fs::current_path(dir);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(service().dir, ignored);
    });
    fs::create_directory("generated_files");
    fs::create_directory("uploads");
    std::ofstream("uploads/logo.jpeg", std::ios::binary)
        .write(reinterpret_cast<const char*>(todo::fuzz::kTinyLogo), sizeof todo::fuzz::kTinyLogo);

    // Port 9 on loopback is closed here: every store call fails at once.
    auto dsn = todo::sql::parseDsn("fuzz:fuzz@tcp(127.0.0.1:9)/todo?parseTime=true");
    check(dsn.ok(), "dsn");
    todo::DBConn = new todo::Database(std::move(dsn).value(), [](std::string_view) { /* quiet */ });
    check(todo::SetJWTSecretKey(kKey).ok(), "signing key");
    auto made = todo::GenerateToken(1);
    check(made.ok(), "token");
    token = *made;

    todo::SetupRoutes(app, throttle);
    check(app.Start("127.0.0.1", 0).ok(), "start");
  }
};

Service& service() {
  static Service* s = new Service();  // lives to the end: threads serve from it
  return *s;
}

// Sends `request`, half-closes, and returns everything the server wrote
// until it closed the connection.
std::string exchange(std::string_view request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "socket");
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service().app.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt connect(); the connection then
  // completes on its own and is waited for. Local ports are reused on
  // loopback a second after their TIME_WAIT begins; should a burst use them
  // all up, wait a little.
  int connected = -1;
  for (int attempt = 0; attempt < 100 && connected != 0; ++attempt) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (connected != 0 && errno == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
      }
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      connected = error == 0 ? 0 : -1;
      errno = error;
    }
    if (connected != 0 && errno != EADDRNOTAVAIL && errno != EAGAIN) break;
    if (connected != 0) usleep(10000);
  }
  if (connected != 0) std::perror("connect");
  check(connected == 0, "connect");

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before reading everything (431, 413).
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
    check(n > 0, "send timed out: the server stopped reading");
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) break;
    check(n >= 0, "recv timed out: the server hung");
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

bool knownStatus(std::string_view code) {
  static const std::set<std::string_view> known = {"100", "200", "204", "304", "400", "401", "404",
                                                   "405", "413", "415", "431", "500", "501", "503"};
  return known.count(code) != 0;
}

// Every answer's status line and head, found at each "HTTP/1.1 " that starts
// a line after a head's end; bodies are skipped by Content-Length.
void checkAnswers(std::string_view answer) {
  size_t pos = 0;
  while (pos < answer.size()) {
    check(answer.substr(pos, 9) == "HTTP/1.1 ", "answer starts with HTTP/1.1");
    check(answer.size() >= pos + 13 && answer[pos + 12] == ' ', "status line");
    std::string_view code = answer.substr(pos + 9, 3);
    check(knownStatus(code), "known status code");
    size_t end = answer.find("\r\n\r\n", pos);
    check(end != std::string_view::npos, "complete head");
    std::string_view head = answer.substr(pos, end + 4 - pos);
    check(head.find("\r\nServer:") == std::string_view::npos, "no Server header");
    pos = end + 4;
    if (code == "100") continue;
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) continue;
    size_t length = std::strtoull(std::string(head.substr(at + 18, 20)).c_str(), nullptr, 10);
    // A HEAD answer announces a length but carries no body: the next answer
    // (if any) then starts right here.
    if (answer.substr(pos, 9) == "HTTP/1.1 " && length != 0 && answer.size() - pos != length) {
      continue;
    }
    pos += std::min(length, answer.size() - pos);
  }
}

void checkStillServing() {
  std::string answer = exchange("GET / HTTP/1.1\r\nHost: fuzz\r\n\r\n");
  check(answer.starts_with("HTTP/1.1 200 "), "GET / answers 200");
  check(answer.ends_with("\r\n\r\nWelcome 😊"), "GET / says welcome");
}

void checkWorkingDirectory() {
  static const std::set<std::string> allowed = {"generated_files", "uploads",
                                                std::string(todo::logoJPEGPath)};
  for (const auto& entry : fs::directory_iterator(".")) {
    check(allowed.count(entry.path().filename().string()) != 0,
          "nothing written outside generated_files/");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs = 0;
  Service& s = service();
  std::string request(reinterpret_cast<const char*>(data), size);
  for (size_t at = request.find(kTokenMark); at != std::string::npos;
       at = request.find(kTokenMark, at + s.token.size())) {
    request.replace(at, kTokenMark.size(), s.token);
  }
  checkAnswers(exchange(request));
  checkWorkingDirectory();
  if (runs++ % 64 == 0) checkStillServing();
  // Report files pile up over a long run: start afresh now and then.
  if (runs % 1024 == 0) {
    fs::remove_all("generated_files");
    fs::create_directory("generated_files");
  }
  return 0;
}
