// The HTTP/1.1 server: one io_context per I/O thread, one acceptor handing
// connections round-robin to them, one Session per connection.
//
// Reading: the request line and headers must fit a 4096-byte read buffer;
// they are copied out and fed to the HTTP parser in one piece (the parser's
// own header limit is not an exact byte boundary). The body goes through the
// same buffer into the Context. A connection waiting for its next request
// holds only a 1 KiB buffer, so many idle keep-alive connections stay cheap.
//
// Writing: the answer's head is built here (status line, handler headers,
// Content-Type, Content-Length, Date) and written with the body in one
// gathered write. Requests on one connection are answered in order.
//
// Store-bound handlers run on fibers of the I/O thread the request arrived
// on (LoopFibers): their store calls wait by suspending the fiber, and the
// request never leaves its thread. Hashing and report handlers run on the
// pool of their class of work. The worker that ran one also sends its answer
// and asks for the next request's bytes, so such a request crosses threads
// once (I/O thread to worker) instead of twice; only an answer the socket
// does not take at once goes back to the I/O thread, so a slow reader never
// holds a worker. No room for a request in its class answers 503 with
// Retry-After at once.
//
// Deadlines (ServerOptions): the whole head from its first byte, each read
// of a body, each write of an answer, and the wait for the next request.
// Past one the connection is closed; a late head or body first gets 408.
#include "web/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cpus.h"
#include "common/log.h"
#include "common/text.h"
#include "web/access_log.h"
#include "web/context.h"
#include "web/fiber.h"
#include "web/http_date.h"
#include "web/loop_fibers.h"
#include "web/worker_pool.h"

namespace todo::web::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBufferSize = 4096;
// What a connection waiting for its next request holds; most requests fit.
constexpr size_t kIdleBufferSize = 1024;
constexpr uint64_t kBodyLimit = 4 * 1024 * 1024;
// Buffers that grew past this for one large request are given back afterwards.
constexpr size_t kKeepCapacity = 64 * 1024;
// A request or answer of this size had its handler build large structures
// (a decoded report table, a list): the many small blocks they leave free
// in the allocator's heaps are handed back to the system after it.
constexpr size_t kTrimAfter = 1024 * 1024;
// How long a closing connection may go on sending before it is cut off.
constexpr std::chrono::seconds kLingerTime{3};
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Whether an answer with this status carries a body (and a Content-Length).
bool bodyAllowed(int code) { return code >= 200 && code != 204 && code != 304; }

// Position just past the first "\r\n\r\n" in data[0, size), or npos.
size_t findHeadEnd(const char* data, size_t size) {
  if (size < 4) return std::string::npos;
  const void* found = memmem(data, size, "\r\n\r\n", 4);
  return found == nullptr ? std::string::npos : static_cast<const char*>(found) - data + 4;
}

// Appends a header line; CR and LF in handler-supplied text become blanks so
// that no value can start a header or an answer of its own.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  size_t start = out.size();
  out.append(name).append(": ").append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n");
}

// Returns whether the buffer held at least kTrimAfter.
bool releaseIfLarge(std::string& s) {
  const bool trim = s.capacity() >= kTrimAfter;
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
  return trim;
}

// Feeds the request into a Context without copying: views point into the
// head text the Session keeps for the request's lifetime.
class RequestParser final : public http::basic_parser<true> {
 public:
  // `head` is the whole request head, fed to put() in one piece and kept
  // alive for the request: header views point into it.
  RequestParser(Context& ctx, std::string_view head) : ctx_(ctx), head_(head) {}
  bool expectsContinue() const { return expectContinue_; }
  bool sawLineFolding() const { return sawLineFolding_; }
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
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
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, error_code& ec) override {
    // A value continued on the next line (obsolete folding) is handed over
    // unfolded in the parser's own short-lived buffer, not in the head.
    // Such heads are refused: keeping the view would read a dead buffer, and
    // folding is a known way to make peers disagree on a header.
    if (!value.empty() && (value.data() < head_.data() ||
                           value.data() + value.size() > head_.data() + head_.size())) {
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
  void on_header_impl(error_code& ec) override {
    // A request body in any transfer coding but chunked has no length we
    // can know: refuse it rather than read it as bodiless, which a proxy in
    // front might not.
    if (sawTransferEncoding_ && !chunked()) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) ctx_.MutableBody().reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    ctx_.MutableBody().append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    ctx_.MutableBody().append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Context& ctx_;
  std::string_view head_;
  bool expectContinue_ = false;
  bool sawLineFolding_ = false;
  bool sawTransferEncoding_ = false;
  int version_ = 11;
};

class Session;

}  // namespace

class Server::Impl {
 public:
  Impl(const Router& r, const ServerOptions& o);

  todo::Status start(std::string_view address, uint16_t port,
                     const std::function<void(uint16_t)>& listening);
  void stop();
  void accept();
  // Starts serving a connection accepted for I/O thread `index`.
  void adopt(tcp::socket socket, size_t index);
  void beginDrain();

  // The sessions started on one I/O thread, touched only on that thread, so
  // that a drain can reach the idle ones. Entries of ended sessions are
  // dropped now and then rather than on every close.
  struct SessionList {
    std::vector<std::weak_ptr<Session>> sessions;
    size_t compactAt = 1024;
    void add(std::weak_ptr<Session> s);
  };
  WorkerPool& pool(Work work) { return *pools[static_cast<size_t>(work)]; }
  WorkStats load(Work work) const;

  const Router& router;
  const ServerOptions options;
  // The shortest of the client deadlines: how often a connection whose
  // request is on a worker looks at its deadline again.
  const Clock::duration recheck;
  std::atomic<size_t> connections{0};
  // Set once by beginDrain(): answers say "Connection: close" and connections
  // close instead of waiting for another request.
  std::atomic<bool> draining{false};
  AnswerBudget answerBudget;
  std::vector<SessionList> sessionLists;  // one per I/O thread, same order as iocs
  // Hashing and reports; store-bound work runs on `fibers`.
  std::array<std::unique_ptr<WorkerPool>, kWorkClasses> pools;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // The store slots of the first I/O threads, same order as iocs: one per
  // I/O thread unless there are fewer slots than threads.
  std::vector<std::unique_ptr<LoopFibers>> fibers;
  std::vector<size_t> storeHome;  // per I/O thread: the index in `fibers` its store work runs on
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::vector<std::thread> threads;
  size_t nextIoc = 0;
  uint16_t boundPort = 0;
};

namespace {

WorkLimits withDefaults(WorkLimits limits, WorkLimits perCore, size_t cores) {
  if (limits.threads == 0) limits.threads = perCore.threads * cores;
  if (limits.queued == 0) limits.queued = perCore.queued * cores;
  return limits;
}

// One connection. Its socket, buffers and Context belong to its I/O thread,
// except while a request runs on a worker: then the worker owns all of them
// until it has written the answer and asked for the next request's bytes
// (the read completes on the I/O thread). The one thing the I/O thread does
// meanwhile is look at the deadline timer, which keeps its hands off a
// connection whose request is on a worker.
class Session : public std::enable_shared_from_this<Session>, public Offloader {
 public:
  Session(Server::Impl& server, tcp::socket socket, size_t ioThread)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        ioThread_(ioThread) {
    ctx_.SetOffloader(this);
    ctx_.SetBudget(&server_.answerBudget);
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      asio::ip::address address = peer.address();
      // A v4 client of a dual-stack listener reads as itself, not ::ffff:a.b.c.d.
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      ctx_.SetPeerAddress(address.to_string());
    }
  }
  ~Session() override { server_.connections.fetch_sub(1, std::memory_order_relaxed); }

  void start() {
    startTimer();
    process();
  }

  // On this session's I/O thread, once the server drains: a connection that
  // waits for its next request closes now; one busy with a request finishes
  // it and closes after the answer (see finish()).
  void onServerDrain() {
    // A request on a worker closes after its answer (see finish()).
    if (onWorker_.load() || handingBack_.load() > 0) return;
    if (phase_ != Phase::kHead || len_ != 0 || closed_) return;
    // A request already sent but not yet read is in flight for its client.
    error_code ec;
    if (socket_.available(ec) > 0 && !ec) return;
    // A request its client sent just before the drain may still be on its
    // way: close once a short grace has passed with nothing arriving.
    setDeadlineOnIo(std::chrono::milliseconds(250));
  }

  // Over the connection limit: a short answer, then close.
  void reject() {
    startTimer();
    answerAndClose(503, "Service Unavailable: too many open connections");
  }

  HandlerResult Offload(Context& ctx, const Handler& handler, Work work) override {
    if (WorkerPool::OnWorkerThread() || Fiber::current() != nullptr) return handler(ctx);
    if (work == Work::kStore) return runOnFiber(ctx, handler);
    WorkerPool& pool = server_.pool(work);
    onWorker_.store(true);
    // `handler` lives in the route table, which outlives every connection.
    std::function<void()> task = [self = shared_from_this(), &handler, &pool,
                                  queuedAt = Clock::now()] {
      self->runOnWorker(handler, pool, queuedAt);
    };
    if (pool.TrySubmit(task)) return HandlerResult{HandlerResult::Kind::kPending, {}};
    onWorker_.store(false);
    answerOverloaded(ctx);
    return Done();
  }

 private:
  enum class Phase { kHead, kBody, kBusy, kWrite, kClosing };

  static HandlerResult runGuarded(const Handler& handler, Context& ctx) {
    try {
      return handler(ctx);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

  // The fiber holds the connection as a worker would: the deadline timer
  // leaves it alone until the answer is under way.
  HandlerResult runOnFiber(Context& ctx, const Handler& handler) {
    const size_t home = server_.storeHome[ioThread_];
    if (home != ioThread_) return runOnOtherLoop(home, handler);
    LoopFibers& loop = *server_.fibers[home];
    LoopFibers::Job job = storeJob(loop, handler, Clock::now());
    job.finished = [self = shared_from_this()](const HandlerResult& result) {
      self->onWorker_.store(false);
      self->finish(result, /*onWorker=*/false);
    };
    onWorker_.store(true);
    HandlerResult result;
    switch (loop.submit(std::move(job), result)) {
      case LoopFibers::Outcome::kPending:
        return HandlerResult{HandlerResult::Kind::kPending, {}};
      case LoopFibers::Outcome::kDone:
        onWorker_.store(false);
        return result;
      case LoopFibers::Outcome::kRefused:
        break;
    }
    onWorker_.store(false);
    answerOverloaded(ctx);
    return Done();
  }

  // A store-bound request as a job for `loop`: answered 503 instead of run
  // when it waited there too long. `handler` lives in the route table, which
  // outlives every connection.
  LoopFibers::Job storeJob(LoopFibers& loop, const Handler& handler, Clock::time_point queuedAt) {
    LoopFibers::Job job;
    job.run = [self = shared_from_this(), &handler, &loop, queuedAt] {
      if (Clock::now() - queuedAt > self->server_.options.maxQueueWait) {
        loop.countRefused();
        answerOverloaded(self->ctx_);
        return Done();
      }
      return runGuarded(handler, self->ctx_);
    };
    return job;
  }

  // This I/O thread has no store slot of its own (STORE_THREADS below the
  // number of I/O threads): the request runs on a fiber of the loop that
  // lends it one, which holds the connection as a worker would until the
  // answer is under way. The cost is a hand-off to that loop and, for an
  // answer the socket does not take at once, one back.
  HandlerResult runOnOtherLoop(size_t home, const Handler& handler) {
    onWorker_.store(true);
    LoopFibers& loop = *server_.fibers[home];
    asio::post(*server_.iocs[home],
               [self = shared_from_this(), &loop, &handler, queuedAt = Clock::now()] {
                 LoopFibers::Job job = self->storeJob(loop, handler, queuedAt);
                 job.finished = [self](const HandlerResult& result) {
                   self->finish(result, /*onWorker=*/true);
                 };
                 HandlerResult result;
                 switch (loop.submit(std::move(job), result)) {
                   case LoopFibers::Outcome::kPending:
                     return;
                   case LoopFibers::Outcome::kDone:
                     break;
                   case LoopFibers::Outcome::kRefused:
                     answerOverloaded(self->ctx_);
                     result = Done();
                     break;
                 }
                 self->finish(result, /*onWorker=*/true);
               });
    return HandlerResult{HandlerResult::Kind::kPending, {}};
  }

  void runOnWorker(const Handler& handler, WorkerPool& pool, Clock::time_point queuedAt) {
    HandlerResult result;
    if (Clock::now() - queuedAt > server_.options.maxQueueWait) {
      pool.CountRefused();
      answerOverloaded(ctx_);
    } else {
      result = runGuarded(handler, ctx_);
    }
    finish(result, /*onWorker=*/true);
  }

  // Runs fn on the I/O thread: at once when already there, else posted
  // (the worker's hold on the connection ends there).
  template <class Fn>
  void onIoThread(bool onWorker, Fn fn) {
    if (!onWorker) return fn(*this);
    asio::post(socket_.get_executor(), [self = shared_from_this(), fn] {
      self->onWorker_.store(false);
      fn(*self);
    });
  }

  // Advances the current request with the bytes at hand; reads when more
  // are needed. I/O thread.
  void process() {
    if (phase_ == Phase::kHead && !takeHead()) return;
    if (!takeBody()) return;
    dispatch();
  }

  // The head from the bytes at hand. False when the head is not complete
  // yet (a read is waited for) or the connection was answered and closed.
  bool takeHead() {
    // Blank lines ahead of a request line are tolerated (some clients send
    // one after a body).
    size_t skip = 0;
    while (skip + 1 < len_ && buf_[skip] == '\r' && buf_[skip + 1] == '\n') skip += 2;
    consume(skip);
    size_t end = findHeadEnd(buf_.get(), std::min(len_, kReadBufferSize));
    if (end == std::string::npos) {
      if (len_ >= kReadBufferSize) {
        answerAndClose(431, "Request Header Fields Too Large");
        return false;
      }
      // The head's deadline runs from its first byte; until then the
      // connection is idle.
      if (len_ > 0 && !headStarted_) {
        headStarted_ = true;
        setDeadlineOnIo(server_.options.headTimeout);
      }
      waitReadable();
      return false;
    }
    if (!startRequest(end)) return false;
    phase_ = Phase::kBody;
    return true;
  }

  // The body from the bytes at hand. False while more of it is awaited (a
  // read, or the "100 Continue" going out, is waited for) or the connection
  // was answered and closed.
  bool takeBody() {
    if (parser_->is_done()) return true;
    if (len_ > 0) {
      error_code ec;
      size_t used = parser_->put(asio::buffer(buf_.get(), len_), ec);
      consume(used);
      if (ec == http::error::need_more) {
        if (len_ == kReadBufferSize) {
          answerAndClose(400, "chunk header too long");
          return false;
        }
      } else if (ec) {
        failRequest(ec);
        return false;
      }
    }
    if (parser_->is_done()) return true;
    setDeadlineOnIo(server_.options.bodyTimeout);
    if (parser_->expectsContinue() && !continueSent_ && parser_->version() >= 11) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->timedOut_) return self->onReadTimeout();
                          if (ec) return self->closeNow();
                          self->waitReadable();
                        });
      return false;
    }
    waitReadable();
    return false;
  }

  // Copies the head out of the read buffer and parses it.
  bool startRequest(size_t headEnd) {
    head_.assign(buf_.get(), headEnd);
    consume(headEnd);
    ctx_.Reset();
    if (server_.options.accessLog != nullptr) {
      requestOpen_ = true;
      requestStart_ = Clock::now();
    }
    continueSent_ = false;
    headStarted_ = false;
    parser_.emplace(ctx_, head_);
    parser_->body_limit(kBodyLimit);
    error_code ec;
    parser_->put(asio::buffer(head_.data(), head_.size()), ec);
    if (ec && parser_->sawLineFolding()) {
      answerAndClose(400, "obsolete line folding is not accepted");
      return false;
    }
    if (ec) {
      failRequest(ec);
      return false;
    }
    if (!parser_->is_header_done()) {
      answerAndClose(400, "malformed request header");
      return false;
    }
    parser_->eager(true);
    return true;
  }

  void failRequest(error_code ec) {
    if (ec == http::error::body_limit) {
      answerAndClose(413, "Request Entity Too Large");
    } else {
      answerAndClose(400, ec.message());
    }
  }

  void dispatch() {
    phase_ = Phase::kBusy;
    if (server_.options.metrics != nullptr) {
      server_.options.metrics->started(ioThread_);
      startedAt_ = Clock::now();
      counting_ = true;
    }
    headRequest_ = ctx_.Method() == "HEAD";
    keepAlive_ = parser_->keep_alive();
    http10_ = parser_->version() < 11;
    HandlerResult result;
    try {
      result = server_.router.Dispatch(ctx_);
    } catch (const std::exception& e) {
      result = Error(e.what());
    }
    // A pending result means a worker now owns the connection and finishes
    // the request itself.
    if (result.pending()) return;
    finish(result, /*onWorker=*/false);
  }

  // Every answer to a request passes here once, with its status known.
  void finish(const HandlerResult& result, bool onWorker) {
    if (result.error()) ctx_.ApplyError(result.text);
    if (counting_) {
      counting_ = false;
      server_.options.metrics->finished(ioThread_, server_.router.RouteSlot(ctx_),
                                        ctx_.StatusCode(), Clock::now() - startedAt_);
    }
    if (server_.options.accessLog != nullptr) {
      const int code = ctx_.StatusCode();
      logAnswer(accessEntryOf(ctx_, server_.options.accessLog->trustedProxies()), code,
                bodyAllowed(code) && !headRequest_ ? ctx_.ResponseBody().size() : 0);
    }
    closeAfterWrite_ = !keepAlive_ ||
                       equalsIgnoreCase(ctx_.ResponseHeader("Connection"), "close") ||
                       server_.draining.load(std::memory_order_relaxed);
    sendAnswer(!headRequest_, onWorker);
  }

  // The access log's line for this answer. A request whose head was not
  // read (too large, late, over the connection limit) has only its client.
  void logAnswer(AccessEntry entry, int code, uint64_t bytes) {
    entry.status = code;
    entry.bytes = bytes;
    if (requestOpen_) {
      entry.duration =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - requestStart_);
    }
    requestOpen_ = false;
    server_.options.accessLog->Record(entry);
  }

  void answerAndClose(int code, std::string body) {
    phase_ = Phase::kBusy;
    if (server_.options.metrics != nullptr) {
      // Refused before routing: counted under no route, with no latency.
      server_.options.metrics->started(ioThread_);
      server_.options.metrics->finished(ioThread_, SIZE_MAX, code, {});
    }
    if (server_.options.accessLog != nullptr) {
      // The views point into head_, which stays until the next request.
      logAnswer(accessEntryOf(ctx_, server_.options.accessLog->trustedProxies(), requestOpen_),
                code, body.size());
    }
    ctx_.Reset();
    ctx_.FrameworkAnswer(code, std::move(body));
    closeAfterWrite_ = true;
    http10_ = false;
    sendAnswer(true, /*onWorker=*/false);
  }

  // Builds the answer's head and sends head and body with as few system
  // calls as the socket allows, from whichever thread owns the connection.
  // What the socket does not take at once is left to the I/O thread, so a
  // client that reads slowly never holds a worker.
  void sendAnswer(bool withBody, bool onWorker) {
    const int code = ctx_.StatusCode();
    const bool withContent = bodyAllowed(code);
    const std::string& body = ctx_.ResponseBody();

    out_.clear();
    out_.append("HTTP/1.1 ").append(std::to_string(code)).push_back(' ');
    std::string_view reason = sv(http::obsolete_reason(http::int_to_status(code)));
    if (reason.empty() || reason.front() != '<') out_.append(reason);
    out_.append("\r\n");
    bool hasContentType = false;
    for (const auto& [name, value] : ctx_.ResponseHeaders()) {
      // These the server writes itself, from what it really sends.
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Date") ||
          equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection")) {
        continue;
      }
      hasContentType = hasContentType || equalsIgnoreCase(name, "Content-Type");
      appendHeader(out_, name, value);
    }
    if (withContent) {
      if (!hasContentType && !body.empty()) appendHeader(out_, "Content-Type", kPlainText);
      appendHeader(out_, "Content-Length", std::to_string(body.size()));
    }
    appendHeader(out_, "Date", currentHttpDate());
    if (closeAfterWrite_) {
      appendHeader(out_, "Connection", "close");
    } else if (http10_) {
      appendHeader(out_, "Connection", "keep-alive");
    }
    out_.append("\r\n");

    outBody_ = (withContent && withBody) ? std::string_view(body) : std::string_view();
    sent_ = 0;
    switch (sendNow()) {
      case Sent::kAll:
        return answerSent(onWorker);
      case Sent::kSome:
        return onIoThread(onWorker, [](Session& s) { s.writeRest(); });
      case Sent::kFailed:
        return onIoThread(onWorker, [](Session& s) { s.closeNow(); });
    }
  }

  enum class Sent { kAll, kSome, kFailed };

  // Sends what the socket takes without waiting.
  Sent sendNow() {
    for (;;) {
      std::array<iovec, 2> iov;
      size_t count = remaining(iov);
      if (count == 0) return Sent::kAll;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kSome : Sent::kFailed;
      }
      sent_ += static_cast<size_t>(n);
    }
  }

  // The unsent rest of head and body; returns how many pieces.
  size_t remaining(std::array<iovec, 2>& iov) const {
    size_t count = 0;
    size_t skip = sent_;
    for (std::string_view piece : {std::string_view(out_), outBody_}) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      iov[count++] = iovec{const_cast<char*>(piece.data() + skip), piece.size() - skip};
      skip = 0;
    }
    return count;
  }

  // I/O thread: the rest of an answer, as fast as the client reads it.
  void writeRest() {
    phase_ = Phase::kWrite;
    setDeadlineOnIo(server_.options.writeTimeout);
    std::array<iovec, 2> iov;
    size_t count = remaining(iov);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(iov[0].iov_base, iov[0].iov_len),
                                                 asio::const_buffer()};
    if (count == 2) buffers[1] = asio::buffer(iov[1].iov_base, iov[1].iov_len);
    socket_.async_write_some(buffers, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->closeNow();
      self->sent_ += n;
      std::array<iovec, 2> rest;
      if (self->remaining(rest) == 0) return self->answerSent(/*onWorker=*/false);
      self->writeRest();
    });
  }

  // The whole answer is with the kernel: close, or go on to the next request.
  void answerSent(bool onWorker) {
    // A large answer's memory goes back to the system (and to the budget)
    // as soon as the kernel has it.
    const bool largeAnswer = releaseIfLarge(ctx_.MutableResponseBody());
    ctx_.ReleaseAnswer();
    // The request body goes too: the connection may linger before it closes.
    const bool largeRequest = releaseIfLarge(ctx_.MutableBody());
    // Once per large request, not on the path of ordinary ones: the trim
    // walks the heaps, a millisecond or so.
    if (largeAnswer || largeRequest) malloc_trim(0);
    if (closeAfterWrite_) return onIoThread(onWorker, [](Session& s) { s.lingerClose(); });
    phase_ = Phase::kHead;
    setDeadline(server_.options.idleTimeout);
    if (len_ > 0) {
      // Pipelined bytes wait: the next request starts on the I/O thread
      // (middleware runs there), posted so that a long pipeline does not
      // nest calls.
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->onWorker_.store(false);
        self->process();
      });
      return;
    }
    if (!onWorker) {
      if (deadline() < timerAt()) armTimer(deadline());
      waitReadable();
      return;
    }
    // The worker asks for the next request's bytes itself, sparing the I/O
    // thread a wake-up; the read completes there.
    if (deadline() < timerAt()) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->deadline() < self->timerAt()) self->armTimer(self->deadline());
      });
    }
    handingBack_.fetch_add(1);
    onWorker_.store(false);
    waitReadable();
    handingBack_.fetch_sub(1);
    // A drain that began while the worker held the connection passed it by.
    if (server_.draining.load(std::memory_order_relaxed)) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onServerDrain(); });
    }
  }

  // Reads whatever arrives next. A read that finds the socket drained lets
  // the next one wait for readiness without another system call, so a busy
  // keep-alive connection costs one receive and one send per request.
  void waitReadable() {
    // A connection waiting for a new request holds only a small buffer
    // (bigger requests grow it): many idle connections stay cheap.
    const size_t wanted = len_ == 0 && phase_ == Phase::kHead ? kIdleBufferSize : kReadBufferSize;
    if (capacity_ != wanted) {
      std::unique_ptr<char[]> resized(new char[wanted]);
      if (len_ > 0) std::memcpy(resized.get(), buf_.get(), len_);
      buf_ = std::move(resized);
      capacity_ = wanted;
    }
    socket_.async_read_some(asio::buffer(buf_.get() + len_, capacity_ - len_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->timedOut_) return self->onReadTimeout();
                              if (ec) return self->closeNow();
                              self->len_ += n;
                              self->process();
                            });
  }

  void consume(size_t n) {
    if (n == 0) return;
    std::memmove(buf_.get(), buf_.get() + n, len_ - n);
    len_ -= n;
  }

  // ---- deadlines ----
  // One timer per connection, armed for the earliest moment a deadline can
  // fall due. Moving a deadline later only stores the new time (the timer,
  // when it fires, sleeps again until then), so a busy keep-alive connection
  // does not touch its timer on each request.

  void startTimer() {
    setDeadline(server_.options.idleTimeout);
    armTimer(deadline());
  }

  // Any thread that owns the connection.
  void setDeadline(Clock::duration d) {
    deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void setDeadlineOnIo(Clock::duration d) {
    setDeadline(d);
    if (deadline() < timerAt()) armTimer(deadline());
  }
  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
  }
  Clock::time_point timerAt() const {
    return Clock::time_point(Clock::duration(timerAt_.load(std::memory_order_relaxed)));
  }

  // I/O thread only.
  void armTimer(Clock::time_point at) {
    if (closed_) return;
    timerAt_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    if (closed_) return;
    // A request on a worker: the worker owns the socket, and the time a
    // handler takes is not the client's to answer for.
    if (onWorker_.load() || handingBack_.load() > 0) {
      return armTimer(Clock::now() + server_.recheck);
    }
    if (Clock::now() < deadline()) return armTimer(deadline());
    switch (phase_) {
      case Phase::kHead:
      case Phase::kBody:
        // A read is pending: it ends at once and answers for the timeout.
        timedOut_ = true;
        {
          error_code ignored;
          socket_.cancel(ignored);
        }
        return;
      default:
        closeNow();
    }
  }

  // The head or body did not arrive in time: 408 when some of the request
  // came, a silent close for a connection that sent nothing.
  void onReadTimeout() {
    if (phase_ == Phase::kBody || (phase_ == Phase::kHead && len_ > 0)) {
      timedOut_ = false;
      return answerAndClose(408, "Request Timeout");
    }
    closeNow();
  }

  // Stops sending, then reads and drops what the client still sends for a
  // short while, so that closing does not reset the connection before the
  // client has read the answer.
  void lingerClose() {
    phase_ = Phase::kClosing;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadlineOnIo(kLingerTime);
    drain();
  }

  void drain() {
    len_ = 0;
    if (capacity_ == 0) {
      buf_.reset(new char[kIdleBufferSize]);
      capacity_ = kIdleBufferSize;
    }
    socket_.async_read_some(asio::buffer(buf_.get(), capacity_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  // I/O thread.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

  Server::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t len_ = 0;
  Phase phase_ = Phase::kHead;
  std::string head_;
  std::optional<RequestParser> parser_;
  Context ctx_;
  std::string out_;
  std::string_view outBody_;
  size_t sent_ = 0;
  bool headRequest_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfterWrite_ = false;
  bool continueSent_ = false;
  bool headStarted_ = false;
  bool timedOut_ = false;
  bool closed_ = false;
  const size_t ioThread_;
  bool counting_ = false;
  Clock::time_point startedAt_;
  bool requestOpen_ = false;  // a head was read and its answer not yet logged
  Clock::time_point requestStart_;
  // Shared with the I/O thread's timer while a worker owns the connection.
  std::atomic<bool> onWorker_{false};
  std::atomic<int> handingBack_{0};
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<Clock::rep> timerAt_{0};
};

// Serving many connections needs many descriptors: raise the soft limit to
// the hard one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

todo::Status Server::Impl::start(std::string_view address, uint16_t port,
                                 const std::function<void(uint16_t)>& listening) {
  const std::string where = std::string(address) + ":" + std::to_string(port);
  error_code ec;
  asio::ip::address_v4 ip = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return todo::Status::Failure("failed to listen: invalid IPv4 address " + where);

  const size_t count = std::max<size_t>(options.ioThreads, 1);
  for (size_t i = 0; i < count; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*iocs.back()));
  }
  sessionLists.resize(count);
  // The store slots are split exactly: the first loops take one more when
  // they do not divide evenly, and with fewer slots than loops only the
  // first `slots` loops have one. A loop without a slot runs its
  // store-bound requests on a loop that has one (see runOnOtherLoop()).
  fibers.clear();
  storeHome.clear();
  const size_t slots = std::max<size_t>(options.store.threads, 1);
  const size_t homes = std::min(slots, count);
  auto share = [](size_t total, size_t parts, size_t i) {
    return total / parts + (i < total % parts ? 1 : 0);
  };
  for (size_t i = 0; i < homes; ++i) {
    fibers.push_back(std::make_unique<LoopFibers>(*iocs[i], share(slots, homes, i),
                                                  share(options.store.queued, homes, i)));
  }
  for (size_t i = 0; i < count; ++i) storeHome.push_back(i % homes);

  acceptor = std::make_unique<tcp::acceptor>(*iocs.front());
  auto fail = [&](const char* step) {
    std::string text = "failed to listen: " + std::string(step) + " " + where + ": " + ec.message();
    acceptor.reset();
    guards.clear();
    fibers.clear();
    iocs.clear();
    return todo::Status::Failure(text);
  };
  if (acceptor->open(tcp::v4(), ec)) return fail("open");
  if (acceptor->set_option(tcp::acceptor::reuse_address(true), ec)) return fail("set option");
  if (acceptor->bind(tcp::endpoint(ip, port), ec)) return fail("bind");
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  boundPort = acceptor->local_endpoint(ec).port();
  raiseDescriptorLimit();
  if (listening) listening(boundPort);

  accept();
  for (auto& ioc : iocs) {
    threads.emplace_back([io = ioc.get()] {
      // A handler that throws past its guard must not end serving: say what
      // was thrown and go on.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          todo::logLine(std::string("I/O loop: uncaught exception: ") + e.what());
        }
      }
    });
  }
  return todo::Status::Ok();
}

void Server::Impl::SessionList::add(std::weak_ptr<Session> s) {
  if (sessions.size() >= compactAt) {
    std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    compactAt = std::max<size_t>(1024, 2 * sessions.size());
  }
  sessions.push_back(std::move(s));
}

void Server::Impl::accept() {
  const size_t index = nextIoc++ % iocs.size();
  asio::io_context& target = *iocs[index];
  acceptor->async_accept(target, [this, index](error_code ec, tcp::socket socket) {
    // A connection accepted just before the drain closed the listener is
    // still served; only the next accept is not asked for.
    if (!ec) adopt(std::move(socket), index);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      acceptRetry =
          std::make_unique<asio::steady_timer>(*iocs.front(), std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    accept();
  });
}

void Server::Impl::adopt(tcp::socket socket, size_t index) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  bool over = connections.fetch_add(1, std::memory_order_relaxed) + 1 > options.maxConnections;
  auto session = std::make_shared<Session>(*this, std::move(socket), index);
  asio::post(*iocs[index], [this, session, over, index] {
    if (over) {
      session->reject();
    } else {
      sessionLists[index].add(session);
      session->start();
      // Accepted just before the drain began: serve one request at most.
      if (draining.load(std::memory_order_relaxed)) session->onServerDrain();
    }
  });
}

void Server::Impl::beginDrain() {
  if (threads.empty() || draining.exchange(true)) return;
  asio::post(*iocs.front(), [this] {
    // Connections the kernel completed before the drain are its clients'
    // requests in flight: take them from the backlog before closing the
    // listener, which would reset them.
    error_code ec;
    acceptor->non_blocking(true, ec);
    while (!ec) {
      const size_t index = nextIoc++ % iocs.size();
      tcp::socket socket(*iocs[index]);
      acceptor->accept(socket, ec);
      if (!ec) adopt(std::move(socket), index);
    }
    acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
  });
  for (size_t i = 0; i < iocs.size(); ++i) {
    asio::post(*iocs[i], [this, i] {
      for (const std::weak_ptr<Session>& w : sessionLists[i].sessions) {
        if (std::shared_ptr<Session> s = w.lock()) s->onServerDrain();
      }
    });
  }
}

void Server::Impl::stop() {
  if (threads.empty()) return;
  // Store calls under way on the loops end now, as failures, so that their
  // requests are done before the loops stop.
  for (size_t i = 0; i < fibers.size(); ++i) {
    asio::post(*iocs[i], [loop = fibers[i].get()] { loop->stop(); });
  }
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
  auto busy = [this] {
    return std::any_of(fibers.begin(), fibers.end(),
                       [](const auto& loop) { return loop->active() > 0; });
  };
  while (busy() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& ioc : iocs) ioc->stop();
  for (std::thread& t : threads) t.join();
  threads.clear();
  error_code ignored;
  acceptor->close(ignored);
  // Running and queued Blocking handlers finish; their answers go out on
  // sockets that nobody serves any more.
  for (auto& pool : pools) {
    if (pool) pool->Shutdown();
  }
  // Before the io_contexts go; the objects stay, for their figures.
  for (auto& loop : fibers) loop->close();
  // Destroying the io_contexts destroys the pending operations, and with
  // them the last references to every Session.
  acceptRetry.reset();
  acceptor.reset();
  guards.clear();
  iocs.clear();
}

Server::Impl::Impl(const Router& r, const ServerOptions& o)
    : router(r),
      options([&] {
        ServerOptions resolved = o;
        const size_t cores = todo::usableCpus();
        if (resolved.ioThreads == 0) resolved.ioThreads = cores;
        resolved.store = withDefaults(o.store, kStorePerCore, cores);
        resolved.hashing = withDefaults(o.hashing, kHashingPerCore, cores);
        resolved.reports = withDefaults(o.reports, kReportsPerCore, cores);
        return resolved;
      }()),
      recheck(std::min(
          {options.headTimeout, options.bodyTimeout, options.writeTimeout, options.idleTimeout})),
      answerBudget(options.answerBudget != 0 ? options.answerBudget : defaultAnswerBudget()) {
  // Hashing and reports keep a CPU busy for tens of milliseconds and more:
  // they run a step behind the I/O threads, so that a flood of either
  // leaves the loops their CPUs.
  pools[static_cast<size_t>(Work::kHashing)] = std::make_unique<WorkerPool>(
      options.hashing.threads, options.hashing.queued, kWorkerNiceness);
  pools[static_cast<size_t>(Work::kReport)] = std::make_unique<WorkerPool>(
      options.reports.threads, options.reports.queued, kWorkerNiceness);
}

Server::Server(const Router& router, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(router, options)) {}

// Only what the standard library throws when the system refuses (a thread
// that cannot be joined, memory) could leave Stop; ending the process then
// is the right answer.
Server::~Server() { Stop(); }  // NOLINT(bugprone-exception-escape)

todo::Status Server::Start(std::string_view address, uint16_t port,
                           const std::function<void(uint16_t)>& listening) {
  return impl_->start(address, port, listening);
}

uint16_t Server::Port() const { return impl_->boundPort; }

WorkStats Server::Impl::load(Work work) const {
  if (work != Work::kStore) return pools[static_cast<size_t>(work)]->Stats();
  WorkStats all;
  for (const auto& loop : fibers) {
    WorkStats one = loop->stats();
    all.threads += one.threads;
    all.busy += one.busy;
    all.queued += one.queued;
    all.refused += one.refused;
    all.ran += one.ran;
  }
  return all;
}

WorkStats Server::Load(Work work) const { return impl_->load(work); }

size_t Server::IoThreads() const { return impl_->iocs.size(); }

void Server::Stop() { impl_->stop(); }

void Server::BeginDrain() { impl_->beginDrain(); }

WorkLoad Server::Load() const {
  WorkLoad all;
  for (Work work : {Work::kStore, Work::kHashing, Work::kReport}) {
    WorkStats stats = impl_->load(work);
    all.threads += stats.threads;
    all.busy += stats.busy;
    all.queued += stats.queued;
  }
  return all;
}

size_t Server::OpenConnections() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

}  // namespace todo::web::detail
