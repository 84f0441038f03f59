// A raw HTTP/1.1 client over a loopback socket for the web layer's tests:
// bytes go out exactly as written and answers are read exactly as sent, so
// tests see what a client library would tidy away (header order, missing
// headers, bodies on HEAD, closed connections).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <strings.h>

#include "web/app.h"

namespace todo::web::testing {

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
        return true;
      }
    }
    return false;
  }
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return "";
  }
  size_t count(std::string_view name) const {
    size_t c = 0;
    for (const auto& [n, v] : headers) {
      c += n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0;
    }
    return c;
  }
};

class RawConnection {
 public:
  explicit RawConnection(uint16_t port, int timeoutMs = 10000) : timeoutMs_(timeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect to port " << port << " failed";
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the peer has closed or reset.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer. `noBody` for answers to HEAD. nullopt on timeout, close
  // or a malformed answer.
  std::optional<RawResponse> read(bool noBody = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view head(buf_.data(), end + 2);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = std::string(head.substr(0, lineEnd));
    if (r.statusLine.size() < 12 || r.statusLine.compare(0, 9, "HTTP/1.1 ") != 0) {
      return std::nullopt;
    }
    r.status = std::stoi(r.statusLine.substr(9, 3));
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head.remove_prefix(e + 2);
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (!noBody && r.has("Content-Length")) length = std::stoul(r.header("Content-Length"));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Sends `request` and reads its answer.
  std::optional<RawResponse> exchange(std::string_view request, bool noBody = false) {
    if (!send(request)) return std::nullopt;
    return read(noBody);
  }

  // True when the server closes the connection (end of stream or reset)
  // with no further bytes; false on timeout or when bytes arrive.
  bool closedByServer() {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs_) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // Bytes received but not yet read as an answer.
  const std::string& pending() const { return buf_; }
  int fd() const { return fd_; }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs_) <= 0) return false;
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int timeoutMs_;
  std::string buf_;
};

// Starts `app` on 127.0.0.1 with a free port and returns the port.
inline uint16_t startOnLoopback(App& app) {
  todo::Status status = app.Start("127.0.0.1", 0);
  EXPECT_TRUE(status.ok()) << status.message();
  return app.Port();
}

// A simple request with no body.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view extraHeaders = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extraHeaders) + "\r\n";
}

}  // namespace todo::web::testing
