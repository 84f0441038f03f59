// RequestReader: one connection's requests, read from the bytes it sends,
// into its Context. Pure: it never touches a socket or a clock; the session
// reads, keeps the deadlines and answers what the reader refuses.
//
// The request line and headers must fit kBufferSize bytes; they are copied
// out and parsed in one piece (header values in the Context point into that
// copy until the next request). The body goes through the same buffer into
// the Context, up to kBodyLimit bytes, by length or chunked.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace todo::web {

namespace detail {

// Feeds a request into a Context without copying: views point into the
// head text the reader keeps for the request's lifetime.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // `head` is the whole request head, fed to put() in one piece and kept
  // alive for the request: header views point into it. A body over
  // `bodyLimit` bytes is refused.
  RequestParser(Context& ctx, std::string_view head, uint64_t bodyLimit)
      : ctx_(ctx), head_(head), bodyLimit_(bodyLimit) {
    body_limit(bodyLimit);
  }
  bool expectsContinue() const { return expectContinue_; }
  int version() const { return version_; }
  // Set when the head is refused for its framing rather than its syntax:
  // the answer's status (400, 501) and text.
  int refusalCode() const { return refusalCode_; }
  const char* refusalText() const { return refusalText_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Context& ctx_;
  std::string_view head_;
  void refuse(int code, const char* text, error_code& ec);
  // Counts a body of `total` bytes so far against the body budget; refuses
  // it (503) when the budget has no room.
  bool countBody(uint64_t total, error_code& ec);

  bool expectContinue_ = false;
  bool sawTransferEncoding_ = false;
  // Headers a request may carry once: a second one is where two readers
  // of the same bytes (a proxy and this server) could disagree.
  int hosts_ = 0;
  int authorizations_ = 0;
  int contentTypes_ = 0;
  // The transfer codings of every Transfer-Encoding line, in order.
  int chunkedCodings_ = 0;
  bool otherTransferCoding_ = false;
  bool emptyTransferCoding_ = false;
  int refusalCode_ = 0;
  const char* refusalText_ = "";
  int version_ = 11;
  const uint64_t bodyLimit_;
  uint64_t chunked_ = 0;  // the sizes of the chunks so far
};

}  // namespace detail

class RequestReader {
 public:
  // The read buffer a head must fit into, and the most a body may hold.
  static constexpr size_t kBufferSize = 4096;
  static constexpr uint64_t kBodyLimit = 4 * 1024 * 1024;

  enum class Step {
    kIdle,         // nothing of a request yet
    kHeadPartial,  // part of a head: read on
    kBodyPartial,  // the head is in, the body is not whole: read on
    kComplete,     // the request is whole in the Context
    kRefused,      // answer `code` with `text`, then close
  };
  struct Progress {
    Step step = Step::kIdle;
    bool headStarted = false;   // the first byte of this head came in this call
    bool headRead = false;      // a head was taken in this call (before any refusal)
    bool sendContinue = false;  // the client waits for "100 Continue" before its body
    int code = 0;
    std::string text;
  };

  explicit RequestReader(Context& ctx) : ctx_(ctx) {}
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can of data[0, len), moves the rest to the front and
  // lowers `len` by what it took; `len` is at most kBufferSize. A complete
  // head resets the Context for its request. Call again with more bytes
  // until kComplete or kRefused; after kComplete the next call starts the
  // next request (pipelined bytes may already be there).
  Progress advance(char* data, size_t& len);

  // Of the request last read whole.
  bool keepAlive() const;
  int version() const;  // 10 or 11

 private:
  // The head from the bytes at hand: nullopt once it is taken, else what
  // comes next (wait, or a refusal).
  std::optional<Progress> readHead(char* data, size_t& len);
  // The body from the bytes at hand, after the head.
  Progress readBody(char* data, size_t& len);
  // Copies the head out and parses it; the refusal when it is not usable.
  std::optional<Progress> takeHead(char* data, size_t& len, size_t headEnd);

  Context& ctx_;
  std::string head_;
  std::optional<detail::RequestParser> parser_;
  bool inBody_ = false;  // the head is in: bytes are the body's
  bool headStarted_ = false;
  bool continueAsked_ = false;
  bool lastChunkSeen_ = false;  // the parser waits for the last chunk's trailer
};

// Position just past the first "\r\n\r\n" in data[0, size), or npos.
size_t findHeadEnd(const char* data, size_t size);

}  // namespace todo::web
