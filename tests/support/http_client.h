// A deliberately plain HTTP/1.1 client for tests: it sends exactly the bytes
// it is given and reads the answer without tidying anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace todo::testing {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;

  // First header with this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to host:port (a dotted IPv4 address); check connected().
  explicit HttpConnection(uint16_t port, const std::string& host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool sendRaw(std::string_view bytes);
  // Reads one answer; a HEAD request's answer has no body whatever its
  // Content-Length. Returns nothing when the peer closed first or after
  // timeoutMs without a complete answer.
  std::optional<HttpResponse> read(bool headRequest = false, int timeoutMs = 10000);
  // True when the server closed the connection (read returns 0) within timeoutMs.
  bool closedByPeer(int timeoutMs = 2000);

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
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

}  // namespace todo::testing
