#include "web/request_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstring>

#include "common/text.h"

namespace todo::web {

namespace http = boost::beast::http;

namespace {

// The shortest end of a chunked body: "0\r\n\r\n".
constexpr size_t kShortestChunkedEnd = 5;

// Whether the unread bytes of a chunked body begin with its last chunk's
// whole size line ("0", optionally after the previous chunk's CRLF).
bool startsWithLastChunk(const char* data, size_t len) {
  std::string_view rest(data, len);
  if (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
  const size_t digits = rest.find_first_not_of('0');
  if (digits == 0 || digits == std::string_view::npos) return false;
  if (std::isxdigit(static_cast<unsigned char>(rest[digits]))) return false;
  return rest.find("\r\n", digits) != std::string_view::npos;
}

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Whether a header line of the head begins with a blank: the previous line
// continues there (obsolete line folding). The request line has no line
// feed before it; a blank opening the first header line folds onto nothing
// and is refused the same way.
bool hasFoldedLine(std::string_view head) {
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

// Calls fn with each item of a comma-separated list, blanks around it cut.
template <class Fn>
void forEachListItem(std::string_view list, Fn&& fn) {
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    fn(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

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

void RequestParser::refuse(int code, const char* text, error_code& ec) {
  refusalCode_ = code;
  refusalText_ = text;
  ec = http::error::bad_value;
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  // Folded heads are refused before they are parsed (see takeHead), so
  // every value is a view into the head.
  switch (name) {
    case http::field::expect:
      expectContinue_ = expectContinue_ || equalsIgnoreCase(sv(value), "100-continue");
      break;
    case http::field::host:
      ++hosts_;
      break;
    case http::field::authorization:
      if (++authorizations_ > 1) return refuse(400, "repeated Authorization header", ec);
      break;
    case http::field::content_type:
      if (++contentTypes_ > 1) return refuse(400, "repeated Content-Type header", ec);
      break;
    case http::field::transfer_encoding:
      sawTransferEncoding_ = true;
      forEachListItem(sv(value), [this](std::string_view coding) {
        if (coding.empty()) {
          emptyTransferCoding_ = true;
        } else if (equalsIgnoreCase(coding, "chunked")) {
          ++chunkedCodings_;
        } else {
          otherTransferCoding_ = true;
        }
      });
      break;
    default:
      break;
  }
  ctx_.AddRequestHeader(sv(nameText), sv(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  // A server that serves several names is told which by Host: without it,
  // or with two, this server and a proxy in front may mean different ones.
  if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
    return refuse(400, "a request must name one Host", ec);
  }
  // Only chunked is read. Any other transfer coding (compression belongs in
  // Content-Encoding) is not implemented: dropping it, as reading the body
  // as chunked would, hands the handler bytes the client did not mean.
  if (otherTransferCoding_) return refuse(501, "Not Implemented", ec);
  // Chunked once, and last: anything else has no length this server and a
  // proxy in front would agree on.
  if (sawTransferEncoding_ && (chunkedCodings_ != 1 || emptyTransferCoding_ || !chunked())) {
    return refuse(400, "invalid Transfer-Encoding", ec);
  }
  // Chunk sizes are added up here, once per chunk: the library's own count
  // takes a chunk's size again each time it looks at a chunk line that is
  // not complete yet, and would refuse a body sent in small pieces.
  if (chunked()) body_limit(boost::none);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  if (size > bodyLimit_ - chunked_) {
    ec = http::error::body_limit;
    return;
  }
  if (!countBody(chunked_ + size, ec)) return;
  chunked_ += size;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  if (!length) return;
  // The declared length is counted at once: the buffer for it is taken now.
  if (!countBody(*length, ec)) return;
  ctx_.MutableBody().reserve(static_cast<size_t>(*length));
}

bool RequestParser::countBody(uint64_t total, error_code& ec) {
  if (total <= kUncountedBody) return true;
  AnswerReservation& held = ctx_.HeldBody();
  if (total <= held.bytes() || held.grow(total - held.bytes())) return true;
  refuse(503, "Service Unavailable: too busy, try again shortly", ec);
  return false;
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
  bool headRead = false;
  if (!inBody_) {
    std::optional<Progress> waiting = readHead(data, len);
    if (waiting) return *waiting;
    headRead = true;
  }
  Progress out = readBody(data, len);
  out.headRead = headRead;
  if (out.step == Step::kComplete) inBody_ = false;
  return out;
}

std::optional<RequestReader::Progress> RequestReader::readHead(char* data, size_t& len) {
  // Blank lines ahead of a request line are tolerated (some clients send
  // one after a body).
  size_t skip = 0;
  while (skip + 1 < len && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
  consume(data, len, skip);
  const size_t end = findHeadEnd(data, std::min(len, kBufferSize));
  if (end != std::string::npos) {
    if (std::optional<Progress> refusal = takeHead(data, len, end)) return refusal;
    inBody_ = true;
    return std::nullopt;
  }
  if (len >= kBufferSize) return refused(431, "Request Header Fields Too Large", false);
  Progress out;
  if (len > 0) {
    out.step = Step::kHeadPartial;
    // The head's deadline runs from its first byte; until then the
    // connection is idle.
    out.headStarted = !headStarted_;
    headStarted_ = true;
  }
  return out;
}

RequestReader::Progress RequestReader::readBody(char* data, size_t& len) {
  Progress out;
  out.step = Step::kComplete;
  if (parser_->is_done()) return out;
  // The parser, shown a last chunk whose trailer was still to come, wants
  // at least the shortest end when it looks again (nothing shorter could
  // end the body anyway): wait for that much.
  if (len >= (lastChunkSeen_ ? kShortestChunkedEnd : 1)) {
    boost::beast::error_code ec;
    const size_t used = parser_->put(boost::asio::buffer(data, len), ec);
    consume(data, len, used);
    if (ec == http::error::need_more) {
      if (len == kBufferSize) return refused(400, "chunk header too long", true);
      lastChunkSeen_ = parser_->chunked() && startsWithLastChunk(data, len);
    } else if (ec && parser_->refusalCode() != 0) {
      return refused(parser_->refusalCode(), parser_->refusalText(), true);
    } else if (ec) {
      return refusedFor(ec, true);
    }
  }
  if (parser_->is_done()) return out;
  out.step = Step::kBodyPartial;
  if (parser_->expectsContinue() && !continueAsked_ && parser_->version() >= 11) {
    continueAsked_ = true;
    out.sendContinue = true;
  }
  return out;
}

std::optional<RequestReader::Progress> RequestReader::takeHead(char* data, size_t& len,
                                                               size_t headEnd) {
  head_.assign(data, headEnd);
  consume(data, len, headEnd);
  ctx_.Reset();
  headStarted_ = false;
  continueAsked_ = false;
  lastChunkSeen_ = false;
  parser_.emplace(ctx_, head_, kBodyLimit);
  boost::beast::error_code ec;
  // A line continued on the next (obsolete folding) is refused whatever it
  // continues: folding is a known way to make peers disagree on a header.
  if (hasFoldedLine(head_)) return refused(400, "obsolete line folding is not accepted", true);
  parser_->put(boost::asio::buffer(head_.data(), head_.size()), ec);
  if (ec && parser_->refusalCode() != 0) {
    return refused(parser_->refusalCode(), parser_->refusalText(), true);
  }
  if (ec) return refusedFor(ec, true);
  if (!parser_->is_header_done()) return refused(400, "malformed request header", true);
  parser_->eager(true);
  return std::nullopt;
}

bool RequestReader::keepAlive() const { return parser_ && parser_->keep_alive(); }

int RequestReader::version() const { return parser_ ? parser_->version() : 11; }

}  // namespace todo::web
