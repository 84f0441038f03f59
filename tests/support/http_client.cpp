/*
 * Speaks HTTP/1.1 over a plain blocking socket: requests leave as assembled strings, and answers
 * are cut out of buffer_, which collects what recv() delivers. read() takes the bytes of one
 * answer off the front, so whatever follows stays for the next read() on the same connection.
 * closedByPeer() and closedWithNothingMore() receive past buffer_ and drop what they get, so they
 * belong at the end of a conversation. The free functions use a fresh connection per request.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/text.h"
#include "web/app.h"

namespace todo::testing {

bool HttpResponse::has(std::string_view name) const { return count(name) > 0; }

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

size_t HttpResponse::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += equalsIgnoreCase(k, name);
  return n;
}

HttpConnection::HttpConnection(uint16_t port, int timeoutMs)
    : HttpConnection(port, "127.0.0.1", timeoutMs) {}

HttpConnection::HttpConnection(uint16_t port, const std::string& host, int timeoutMs)
    : timeoutMs_(timeoutMs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton() does no name lookup, so a host such as "localhost" fails here just as a refused
  // connection does. Setting fd_ back to -1 is what makes connected() false and keeps the
  // destructor from closing the descriptor a second time.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without this, a small write could be held back until the peer acknowledges the one before it.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; the default SIGPIPE would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Does one poll() and at most one recv(). False covers timeout, end of stream and error alike; a
// timeout of 0 still picks up data already waiting.
bool HttpConnection::fill(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::read(bool headRequest, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = timeoutMs_;
  // One deadline covers the whole answer, so a server that drips bytes cannot stretch it: with
  // 10000 ms, a head that took 9000 leaves 1000 for the body.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto remaining = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    // Clamped because poll() takes a negative timeout as "wait for ever".
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(remaining())) return std::nullopt;
  }
  HttpResponse r;
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  // Twelve characters are the shortest usable line: nine for "HTTP/1.1 " and three for the status.
  if (r.statusLine.size() < 12 || r.statusLine.compare(0, 9, "HTTP/1.1 ") != 0) {
    return std::nullopt;
  }
  // In "HTTP/1.1 404 Not Found" the status sits at 9 to 11, a space at 12, and the reason starts
  // at 13.
  r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  if (r.statusLine.size() > 13) r.reason = r.statusLine.substr(13);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  // The last header line has no line end left in `head`, so it runs to head.size(), and pos then
  // lands beyond the end and stops the loop.
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  // Decided before looking at the length headers: an answer to HEAD may state the Content-Length
  // of a body that never comes, and waiting for it would run into the timeout.
  bool noBody =
      headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) return r;
  if (equalsIgnoreCase(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(remaining())) return std::nullopt;
      }
      // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at the first other
      // character, which skips a ";" extension.
      size_t size = std::stoul(buffer_.substr(0, le), nullptr, 16);
      buffer_.erase(0, le + 2);
      // The 2 is the line end after the data: for "5\r\nhello\r\n" this waits for 7 bytes, keeps 5
      // and drops 7.
      while (buffer_.size() < size + 2) {
        if (!fill(remaining())) return std::nullopt;
      }
      r.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      // Tested only after the erase, so the line end that follows the zero chunk is gone from
      // buffer_ too.
      if (size == 0) return r;
    }
  }
  if (r.has("Content-Length")) {
    size_t len = std::stoul(r.header("Content-Length"));
    while (buffer_.size() < len) {
      if (!fill(remaining())) return std::nullopt;
    }
    r.body = buffer_.substr(0, len);
    buffer_.erase(0, len);
    return r;
  }
  // With neither header, the end of the stream marks the end of the body, so no further answer can
  // follow on this connection.
  while (fill(remaining())) {
  }
  r.body = std::move(buffer_);
  // A moved-from string has an unspecified value; clear() makes it empty for certain.
  buffer_.clear();
  return r;
}

bool HttpConnection::closedByPeer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    if (ms <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset counts as closing too; it can arrive instead of an orderly end when the server
    // closes with unread input.
    if (n < 0) return errno == ECONNRESET;
  }
}

std::optional<HttpResponse> HttpConnection::exchange(std::string_view request, bool headRequest) {
  if (!send(request)) return std::nullopt;
  return read(headRequest);
}

bool HttpConnection::closedWithNothingMore() {
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs_) <= 0) return false;
  char c;
  // A closed connection also polls as readable, and recv() then returns 0 or an error; a single
  // byte received is enough to answer false.
  return ::recv(fd_, &c, 1, 0) <= 0;
}

std::optional<HttpResponse> request(
    uint16_t port, std::string_view method, std::string_view path, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  return requestTo("127.0.0.1", port, method, path, body, headers);
}

std::optional<HttpResponse> requestTo(
    const std::string& host, uint16_t port, std::string_view method, std::string_view path,
    std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpConnection conn(port, host);
  if (!conn.connected()) return std::nullopt;
  std::string req;
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  req.append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // A POST states its length even when empty ("Content-Length: 0"); other methods do so only when
  // they have a body.
  if (!body.empty() || method == "POST") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  if (!conn.send(req)) return std::nullopt;
  // Generous: on a machine busy with builds, a 4 MiB body can take seconds.
  return conn.read(method == "HEAD", 60000);
}

// `extraHeaders` must end each of its lines with "\r\n", as in "X-A: 1\r\n", because the blank
// line that closes the head is appended directly.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extraHeaders) + "\r\n";
}

uint16_t startOnLoopback(web::App& app) {
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  todo::Status status = app.Start("127.0.0.1", 0);
  EXPECT_TRUE(status.ok()) << status.message();
  return app.Port();
}

}  // namespace todo::testing
