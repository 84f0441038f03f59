#include "web/request_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "common/text.h"

namespace todo::web {

namespace http = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Moves data[n, len) to the front.
void consume(char* data, size_t& len, size_t n) {
  if (n == 0) return;
  std::memmove(data, data + n, len - n);
  len -= n;
}

RequestReader::Progress refused(int code, std::string text, bool headRead) {
  RequestReader::Progress p;
  p.step = RequestReader::Step::kRefused;
  p.headRead = headRead;
  p.code = code;
  p.text = std::move(text);
  return p;
}

// The parser's failure as an answer: a body over the limit is 413.
RequestReader::Progress refusedFor(const boost::beast::error_code& ec, bool headRead) {
  if (ec == http::error::body_limit) return refused(413, "Request Entity Too Large", headRead);
  return refused(400, ec.message(), headRead);
}

}  // namespace

namespace detail {

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  version_ = version;
  std::string_view path = sv(target);
  if (!path.empty() && path.front() != '/') {
    // Absolute form (scheme://authority/path): routing sees only the path.
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  std::string_view query;
  size_t mark = path.find('?');
  if (mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  ctx_.SetRequest(sv(method), path, query);
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  // A value continued on the next line (obsolete folding) is handed over
  // unfolded in the parser's own short-lived buffer, not in the head.
  // Such heads are refused: keeping the view would read a dead buffer, and
  // folding is a known way to make peers disagree on a header.
  if (!value.empty() &&
      (value.data() < head_.data() || value.data() + value.size() > head_.data() + head_.size())) {
    sawLineFolding_ = true;
    ec = http::error::bad_value;
    return;
  }
  if (name == http::field::expect && equalsIgnoreCase(sv(value), "100-continue")) {
    expectContinue_ = true;
  }
  sawTransferEncoding_ = sawTransferEncoding_ || name == http::field::transfer_encoding;
  ctx_.AddRequestHeader(sv(nameText), sv(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  // A request body in any transfer coding but chunked has no length we
  // can know: refuse it rather than read it as bodiless, which a proxy in
  // front might not.
  if (sawTransferEncoding_ && !chunked()) ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) ctx_.MutableBody().reserve(static_cast<size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  ctx_.MutableBody().append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  ctx_.MutableBody().append(body.data(), body.size());
  return body.size();
}

}  // namespace detail

size_t findHeadEnd(const char* data, size_t size) {
  if (size < 4) return std::string::npos;
  const void* found = memmem(data, size, "\r\n\r\n", 4);
  return found == nullptr ? std::string::npos : static_cast<const char*>(found) - data + 4;
}

RequestReader::Progress RequestReader::advance(char* data, size_t& len) {
  Progress out;
  if (!inBody_) {
    // Blank lines ahead of a request line are tolerated (some clients send
    // one after a body).
    size_t skip = 0;
    while (skip + 1 < len && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
    consume(data, len, skip);
    const size_t end = findHeadEnd(data, std::min(len, kBufferSize));
    if (end == std::string::npos) {
      if (len >= kBufferSize) return refused(431, "Request Header Fields Too Large", false);
      if (len > 0) {
        out.step = Step::kHeadPartial;
        // The head's deadline runs from its first byte; until then the
        // connection is idle.
        out.headStarted = !headStarted_;
        headStarted_ = true;
      }
      return out;
    }
    if (std::optional<Progress> refusal = takeHead(data, len, end)) return *refusal;
    out.headRead = true;
    inBody_ = true;
  }
  if (!parser_->is_done()) {
    if (len > 0) {
      boost::beast::error_code ec;
      const size_t used = parser_->put(boost::asio::buffer(data, len), ec);
      consume(data, len, used);
      if (ec == http::error::need_more) {
        if (len == kBufferSize) return refused(400, "chunk header too long", out.headRead);
      } else if (ec) {
        return refusedFor(ec, out.headRead);
      }
    }
    if (!parser_->is_done()) {
      out.step = Step::kBodyPartial;
      if (parser_->expectsContinue() && !continueAsked_ && parser_->version() >= 11) {
        continueAsked_ = true;
        out.sendContinue = true;
      }
      return out;
    }
  }
  inBody_ = false;
  out.step = Step::kComplete;
  return out;
}

std::optional<RequestReader::Progress> RequestReader::takeHead(char* data, size_t& len,
                                                               size_t headEnd) {
  head_.assign(data, headEnd);
  consume(data, len, headEnd);
  ctx_.Reset();
  headStarted_ = false;
  continueAsked_ = false;
  parser_.emplace(ctx_, head_);
  parser_->body_limit(kBodyLimit);
  boost::beast::error_code ec;
  parser_->put(boost::asio::buffer(head_.data(), head_.size()), ec);
  if (ec && parser_->sawLineFolding()) {
    return refused(400, "obsolete line folding is not accepted", true);
  }
  if (ec) return refusedFor(ec, true);
  if (!parser_->is_header_done()) return refused(400, "malformed request header", true);
  parser_->eager(true);
  return std::nullopt;
}

bool RequestReader::keepAlive() const { return parser_ && parser_->keep_alive(); }

int RequestReader::version() const { return parser_ ? parser_->version() : 11; }

}  // namespace todo::web
