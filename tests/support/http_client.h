// A deliberately plain HTTP/1.1 client for tests over loopback: bytes go out
// exactly as written and answers are read exactly as sent, so tests see what
// a client library would tidy away (header order, missing headers, bodies on
// HEAD, closed connections).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace todo::web {
class App;
}

namespace todo::testing {

struct HttpResponse {
  int status = 0;
  std::string statusLine;                                    // "HTTP/1.1 200 OK"
  std::string reason;                                        // "OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;

  // Header names compare ignoring letter case.
  bool has(std::string_view name) const;
  // The first header of that name, or "" when there is none.
  std::string header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to host:port (a dotted IPv4 address; 127.0.0.1 unless given);
  // check connected(). `timeoutMs` is the default wait of read() and
  // closedWithNothingMore().
  explicit HttpConnection(uint16_t port, int timeoutMs = 10000);
  HttpConnection(uint16_t port, const std::string& host, int timeoutMs = 10000);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer has closed or reset.
  bool send(std::string_view bytes);
  // Reads one answer (the status line must be HTTP/1.1). An answer to HEAD
  // (`headRequest`), a 1xx, 204 or 304 has no body whatever its headers;
  // otherwise the body is chunked, Content-Length bytes, or all until the
  // peer closes. Nothing when the peer closed first, after the timeout
  // (default: the connection's) or for a malformed answer.
  std::optional<HttpResponse> read(bool headRequest = false, int timeoutMs = -1);
  // send() then read().
  std::optional<HttpResponse> exchange(std::string_view request, bool headRequest = false);
  // True when the server closes the connection (end of stream or reset)
  // within timeoutMs, whatever it sends before.
  bool closedByPeer(int timeoutMs = 2000);
  // True when the server closes the connection without sending one more
  // byte; false on timeout or when bytes arrive.
  bool closedWithNothingMore();

  // Bytes received but not yet read as an answer.
  const std::string& pending() const { return buffer_; }
  int fd() const { return fd_; }

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  int timeoutMs_;
  std::string buffer_;
};

// One request on a fresh connection. `headers` are written as given.
std::optional<HttpResponse> request(
    uint16_t port, std::string_view method, std::string_view path, std::string_view body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {});
// The same to another loopback address (127.0.0.2, ...).
std::optional<HttpResponse> requestTo(
    const std::string& host, uint16_t port, std::string_view method, std::string_view path,
    std::string_view body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {});

// The bytes of a simple request with no body.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "");

// Starts `app` on 127.0.0.1 with a free port and returns the port.
uint16_t startOnLoopback(web::App& app);

}  // namespace todo::testing
