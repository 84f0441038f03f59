// One connection's session: reads its requests, runs them, writes their
// answers in order, and keeps its deadlines.
//
// Reading: RequestReader turns the bytes of the connection's read buffer
// into requests (the head must fit the buffer). A connection waiting for its
// next request holds only a 1 KiB buffer, so many idle keep-alive
// connections stay cheap.
//
// Writing: writeAnswerHead() builds the answer's head, written with the body
// in one gathered write. Requests on one connection are answered in order.
//
// Store-bound handlers run on fibers of the I/O thread the request arrived
// on (LoopFibers): their store calls wait by suspending the fiber, and the
// request never leaves its thread. Hashing and report handlers run on the
// pool of their class of work, and their result is posted back: the socket
// and the answer are the I/O thread's alone, so a slow reader never holds a
// worker. No room for a request in its class answers 503 with Retry-After at
// once; a store-bound request still queued when its wait runs out (the
// shorter of maxQueueWait and storeTimeout) gets it then.
//
// Deadlines (ServerOptions, ConnectionDeadline): the whole head from its
// first byte, each read of a body, each write of an answer, and the wait for
// the next request; a body and an answer also move at the minimum rate or
// are cut. Past one the connection is closed; a late head or body first gets
// 408.
//
// A body's content codings are undone here, before the request is routed,
// a slice of time at a time with the loop's other work between slices
// (content_coding.h).
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/text.h"
#include "runtime/fiber.h"
#include "web/answer_head.h"
#include "web/client_connections.h"
#include "web/connection_deadline.h"
#include "web/content_coding.h"
#include "web/context.h"
#include "web/http_date.h"
#include "web/request_id.h"
#include "web/request_observer.h"
#include "web/request_reader.h"
#include "web/server_impl.h"

namespace todo::web::detail {
namespace {

using runtime::Fiber;

constexpr size_t kReadBufferSize = RequestReader::kBufferSize;
// What a connection waiting for its next request holds; most requests fit.
constexpr size_t kIdleBufferSize = 1024;
// Buffers that grew past this for one large request are given back afterwards.
constexpr size_t kKeepCapacity = 64 * 1024;
// A request or answer of this size had its handler build large structures
// (a decoded report table, a list): the many small blocks they leave free
// in the allocator's heaps are handed back to the system after it.
constexpr size_t kTrimAfter = 1024 * 1024;
// How long a closing connection may go on sending before it is cut off.
constexpr std::chrono::seconds kLingerTime{3};
// A queued request whose turn comes this close to the end of its wait is
// answered as if the wait had run out: its store calls count from its
// arrival and would meet their deadline almost at once, and a store that
// stalled would otherwise turn every such request into a 500 in turn.
constexpr std::chrono::milliseconds kLateTurn{50};
// The same for a connection turned away at once (over a connection cap):
// long enough for its request to arrive and be dropped, so that the close
// does not reset the answer away, short enough that a flood of them holds
// few descriptors.
constexpr std::chrono::milliseconds kRejectLingerTime{200};
// How long one slice of decoding a body's content codings may hold the loop.
constexpr std::chrono::microseconds kDecodeSlice{500};

// Returns whether the buffer held at least kTrimAfter.
bool releaseIfLarge(std::string& s) {
  const bool trim = s.capacity() >= kTrimAfter;
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
  return trim;
}

// One connection. Its socket, buffers, timer and Context belong to its I/O
// thread, except that while a request is away (on a worker, or on a fiber of
// another loop) its handler owns the Context until the result is posted back;
// the I/O thread meanwhile leaves the connection alone.
class Session final : public std::enable_shared_from_this<Session>,
                      public Offloader,
                      public Connection {
 public:
  Session(Server::Impl& server, tcp::socket socket, size_t ioThread)
      : server_(server),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        hold_(socket_.get_executor()),
        ioThread_(ioThread) {
    ctx_.SetOffloader(this);
    ctx_.SetBudget(&server_.answerBudget);
    ctx_.SetBodyBudget(&server_.bodyBudget);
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
    ctx_.SetTrustedProxies(&server_.options.trustedProxies);
    ctx_.SetAnswerCompression(&server_.options.answerCompression);
    if (server_.clientConnections.capped()) {
      countedClient_ = server_.clientConnections.tryOpen(std::string(ctx_.PeerAddress()));
    }
  }
  ~Session() override {
    if (countedClient_) server_.clientConnections.close(std::string(ctx_.PeerAddress()));
    server_.connections.fetch_sub(1, std::memory_order_relaxed);
  }

  bool overClientCap() const override {
    return server_.clientConnections.capped() && !countedClient_;
  }

  void start() override {
    startTimer();
    process();
  }

  // On this session's I/O thread, once the server drains: a connection that
  // waits for its next request closes now; one busy with a request finishes
  // it and closes after the answer (see finish()).
  void onServerDrain() override {
    // A request away on a worker or fiber closes after its answer (see finish()).
    if (away_) return;
    if (phase_ != Phase::kHead || len_ != 0 || closed_) return;
    // A request already sent but not yet read is in flight for its client.
    error_code ec;
    if (socket_.available(ec) > 0 && !ec) return;
    // A request its client sent just before the drain may still be on its
    // way: close once a short grace has passed with nothing arriving.
    setDeadline(std::chrono::milliseconds(250));
  }

  // Over a connection cap: a short answer, then close.
  void reject() override {
    startTimer();
    rejecting_ = true;
    answerAndClose(503, overClientCap()
                            ? "Service Unavailable: too many open connections from this address"
                            : "Service Unavailable: too many open connections");
  }

  HandlerResult Offload(Context& ctx, const Handler& handler, Work work) override {
    if (WorkerPool::OnWorkerThread() || Fiber::current() != nullptr) return handler(ctx);
    if (work == Work::kStore) return runOnFiber(ctx, handler);
    WorkerPool& pool = server_.pool(work);
    away_ = true;
    // `handler` lives in the route table, which outlives every connection.
    std::function<void()> task = [self = shared_from_this(), &handler, &pool,
                                  queuedAt = Clock::now()] {
      self->runOnWorker(handler, pool, queuedAt);
    };
    // Still queued when its wait ran out: answered now, never run. The
    // Context is the handler's until the result is posted back.
    std::function<void()> expired = [self = shared_from_this()] {
      answerOverloaded(self->ctx_);
      self->postBack(Done());
    };
    if (pool.TrySubmit(task, std::move(expired))) {
      return HandlerResult{HandlerResult::Kind::kPending, {}};
    }
    away_ = false;
    answerOverloaded(ctx);
    return Done();
  }

  // The answer waits on this connection's own timer; the request is away
  // meanwhile, as on a worker, so the deadline timer and a drain leave it be.
  HandlerResult Hold(Context&, std::chrono::milliseconds delay) override {
    away_ = true;
    hold_.expires_after(delay);
    hold_.async_wait([self = shared_from_this()](error_code) { self->finishAway(Done()); });
    return HandlerResult{HandlerResult::Kind::kPending, {}};
  }

 private:
  enum class Phase { kHead, kBody, kDecode, kBusy, kWrite, kClosing };

  static HandlerResult runGuarded(const Handler& handler, Context& ctx) {
    try {
      return handler(ctx);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }

  // Runs a queued request's handler, or answers 503 without running it when
  // it waited longer than the queue allows, or nearly as long (kLateTurn;
  // `countRefused` then counts it for its class).
  template <class CountRefused>
  HandlerResult runQueued(const Handler& handler, Clock::time_point queuedAt,
                          std::chrono::milliseconds maxWait, CountRefused countRefused) {
    if (Clock::now() - queuedAt + kLateTurn > maxWait) {
      countRefused();
      answerOverloaded(ctx_);
      return Done();
    }
    return runGuarded(handler, ctx_);
  }

  // While the fiber runs the request is away: the deadline timer leaves the
  // connection alone until the answer is under way.
  HandlerResult runOnFiber(Context& ctx, const Handler& handler) {
    const size_t home = server_.storeHome[ioThread_];
    if (home != ioThread_) return runOnOtherLoop(home, handler);
    LoopFibers& loop = *server_.fibers[home];
    LoopFibers::Job job = storeJob(loop, handler, Clock::now());
    job.finished = [self = shared_from_this()] { self->finishAway(self->takeStoreResult()); };
    job.expired = [self = shared_from_this()] {
      answerOverloaded(self->ctx_);
      self->finishAway(Done());
    };
    away_ = true;
    switch (loop.submit(std::move(job))) {
      case LoopFibers::Outcome::kPending:
        return HandlerResult{HandlerResult::Kind::kPending, {}};
      case LoopFibers::Outcome::kDone:
        away_ = false;
        return takeStoreResult();
      case LoopFibers::Outcome::kRefused:
        break;
    }
    away_ = false;
    answerOverloaded(ctx);
    return Done();
  }

  // A store-bound request as a job for `loop`: answered 503 instead of run
  // when it waited there too long. `handler` lives in the route table, which
  // outlives every connection.
  LoopFibers::Job storeJob(LoopFibers& loop, const Handler& handler, Clock::time_point queuedAt) {
    LoopFibers::Job job;
    job.run = [self = shared_from_this(), &handler, &loop, queuedAt] {
      self->storeResult_ = self->runQueued(handler, queuedAt, self->server_.storeQueueWait,
                                           [&loop] { loop.countRefused(); });
    };
    job.began = queuedAt;
    return job;
  }
  HandlerResult takeStoreResult() { return std::exchange(storeResult_, HandlerResult{}); }

  // This I/O thread has no store slot of its own (STORE_THREADS below the
  // number of I/O threads): the request runs on a fiber of the loop that
  // lends it one, and its result comes back here as a worker's does. The
  // cost is a hand-off to that loop and one back.
  HandlerResult runOnOtherLoop(size_t home, const Handler& handler) {
    away_ = true;
    LoopFibers& loop = *server_.fibers[home];
    asio::post(*server_.iocs[home],
               [self = shared_from_this(), &loop, &handler, queuedAt = Clock::now()] {
                 LoopFibers::Job job = self->storeJob(loop, handler, queuedAt);
                 job.finished = [self] { self->postBack(self->takeStoreResult()); };
                 job.expired = [self] {
                   answerOverloaded(self->ctx_);
                   self->postBack(Done());
                 };
                 HandlerResult result;
                 switch (loop.submit(std::move(job))) {
                   case LoopFibers::Outcome::kPending:
                     return;
                   case LoopFibers::Outcome::kDone:
                     result = self->takeStoreResult();
                     break;
                   case LoopFibers::Outcome::kRefused:
                     answerOverloaded(self->ctx_);
                     result = Done();
                     break;
                 }
                 self->postBack(std::move(result));
               });
    return HandlerResult{HandlerResult::Kind::kPending, {}};
  }

  void runOnWorker(const Handler& handler, WorkerPool& pool, Clock::time_point queuedAt) {
    postBack(runQueued(handler, queuedAt, server_.options.maxQueueWait,
                       [&pool] { pool.CountRefused(); }));
  }

  // A worker's or another loop's fiber's result goes back to this
  // connection's I/O thread, which answers from there: one post per hash,
  // report or lent store call, beside milliseconds of work.
  void postBack(HandlerResult result) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), result = std::move(result)] {
      self->finishAway(result);
    });
  }
  // I/O thread: the request that was away is back.
  void finishAway(const HandlerResult& result) {
    away_ = false;
    finish(result);
  }

  // Advances the current request with the bytes at hand; reads when more
  // are needed. I/O thread.
  void process() {
    RequestReader::Progress p = reader_.advance(buf_.get(), len_);
    if (p.headRead) {
      phase_ = Phase::kBody;
      requestOpen_ = true;
      bodyStart_ = Clock::now();
      if (server_.timeHeads) requestStart_ = bodyStart_;
    }
    switch (p.step) {
      case RequestReader::Step::kIdle:
        return waitReadable();
      case RequestReader::Step::kHeadPartial:
        if (p.headStarted) setDeadline(server_.options.headTimeout);
        return waitReadable();
      case RequestReader::Step::kRefused:
        return answerAndClose(p.code, std::move(p.text));
      case RequestReader::Step::kBodyPartial:
        setDeadline(transferDeadline(server_.options.bodyTimeout, bodyStart_, ctx_.Body().size()));
        if (p.sendContinue) return sendContinue();
        return waitReadable();
      case RequestReader::Step::kComplete:
        return bodyReady();
    }
  }

  // Of the answer's bytes sent so far, those the client has taken: what the
  // kernel holds for it unacknowledged (megabytes, when the client does not
  // read) is not progress.
  uint64_t readByClient() {
    int unacknowledged = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0 ||
        static_cast<size_t>(unacknowledged) > sent_) {
      return sent_;
    }
    return sent_ - static_cast<size_t>(unacknowledged);
  }

  // How long a transfer of which `moved` bytes went since `start` may wait
  // for its next read or write: `between`, cut to what the minimum rate
  // leaves (the grace, and a second per minRate bytes moved).
  Clock::duration transferDeadline(Clock::duration between, Clock::time_point start,
                                   uint64_t moved) const {
    const uint64_t rate = server_.options.minRate;
    if (rate == 0) return between;
    const Clock::time_point due =
        start + server_.options.rateGrace + std::chrono::microseconds(moved * 1'000'000 / rate);
    return std::min(between, due - Clock::now());
  }

  // The request is whole. Its content codings, if any, are undone before it
  // is routed: a coding the server does not read is refused at once, the
  // others are decoded in slices (decodeSlice).
  void bodyReady() {
    if (!ctx_.Has("Content-Encoding")) return dispatch();
    const std::vector<std::string_view> lines = ctx_.GetAll("Content-Encoding");
    CodingList codings = parseContentCodings(lines);
    if (!codings.refusal.empty()) return answerAndClose(415, std::move(codings.refusal));
    if (codings.undo.empty()) return dispatch();
    decoder_ = std::make_unique<ContentDecoder>(
        std::move(codings.undo), std::move(ctx_.MutableBody()), RequestReader::kBodyLimit);
    ctx_.MutableBody().clear();
    phase_ = Phase::kDecode;
    decodeSlice();
  }

  // One slice of decoding; the next is posted behind the loop's other work.
  // What the decoder holds counts against the body budget as it grows.
  void decodeSlice() {
    const ContentDecoder::Step step = decoder_->step(kDecodeSlice);
    AnswerReservation& held = ctx_.HeldBody();
    const uint64_t holds = decoder_->held();
    if (holds > kUncountedBody && holds > held.bytes() && !held.grow(holds - held.bytes())) {
      decoder_.reset();
      return answerAndClose(503, "Service Unavailable: too busy, try again shortly");
    }
    switch (step) {
      case ContentDecoder::Step::kMore:
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->decodeSlice(); });
        return;
      case ContentDecoder::Step::kDone:
        ctx_.MutableBody() = decoder_->take();
        break;
      case ContentDecoder::Step::kFailed:
        // Not the server's to answer: the handler that reads the body does,
        // as for any body that does not decode (Context::BodyCodingFailure).
        ctx_.SetBodyCodingFailure(decoder_->failure());
        break;
      case ContentDecoder::Step::kTooLarge:
        // Decoded, the body passes the same limit as a body sent as it is.
        decoder_.reset();
        return answerAndClose(413, "Request Entity Too Large");
    }
    decoder_.reset();
    held.shrinkTo(ctx_.Body().size() > kUncountedBody ? ctx_.MutableBody().capacity() : 0);
    dispatch();
  }

  // The client waits for this before it sends its body.
  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->timedOut_) return self->onReadTimeout();
                        if (ec) return self->closeNow();
                        self->waitReadable();
                      });
  }

  void dispatch() {
    phase_ = Phase::kBusy;
    if (!server_.options.observers.empty()) {
      for (RequestObserver* o : server_.options.observers) o->routing(ioThread_);
      startedAt_ = Clock::now();
      counting_ = true;
    }
    headRequest_ = ctx_.Method() == "HEAD";
    keepAlive_ = reader_.keepAlive();
    http10_ = reader_.version() < 11;
    HandlerResult result;
    try {
      result = server_.router.Dispatch(ctx_);
    } catch (const std::exception& e) {
      result = Error(e.what());
    }
    // A pending result means the request is away: its result comes back
    // through finishAway().
    if (result.pending()) return;
    finish(result);
  }

  // Every answer to a request passes here once, with its status known.
  void finish(const HandlerResult& result) {
    if (result.error()) ctx_.ApplyError(result.text);
    if (counting_) {
      counting_ = false;
      const int code = ctx_.StatusCode();
      const Clock::time_point now = Clock::now();
      if (server_.requestIds) requestId_ = RequestId::Of(ctx_, true);
      tell(AnsweredRequest{
          .ctx = ctx_,
          .status = code,
          .bodyBytes = bodyAllowed(code) && !headRequest_ ? ctx_.ResponseBody().size() : 0,
          .ioThread = ioThread_,
          .routed = true,
          .headRead = requestOpen_,
          .sinceHead = requestOpen_ && server_.timeHeads ? now - requestStart_ : Clock::duration(),
          .sinceRoute = now - startedAt_,
          .requestId = requestId_.view()});
    }
    closeAfterWrite_ = !keepAlive_ ||
                       equalsIgnoreCase(ctx_.ResponseHeader("Connection"), "close") ||
                       server_.draining.load(std::memory_order_relaxed);
    sendAnswer(!headRequest_);
  }

  // The observers see the answer; the request it answers is done with.
  void tell(const AnsweredRequest& answer) {
    for (RequestObserver* o : server_.options.observers) o->answered(answer);
    requestOpen_ = false;
  }

  void answerAndClose(int code, std::string body) {
    phase_ = Phase::kBusy;
    if (!server_.options.observers.empty()) {
      // Refused before routing. The request's views stay valid until the
      // Context is reset below; the id is a copy.
      if (server_.requestIds) requestId_ = RequestId::Of(ctx_, requestOpen_);
      tell(AnsweredRequest{.ctx = ctx_,
                           .status = code,
                           .bodyBytes = body.size(),
                           .ioThread = ioThread_,
                           .routed = false,
                           .headRead = requestOpen_,
                           .sinceHead = requestOpen_ && server_.timeHeads
                                            ? Clock::now() - requestStart_
                                            : Clock::duration(),
                           .sinceRoute = {},
                           .requestId = requestId_.view()});
    }
    ctx_.Reset();
    ctx_.FrameworkAnswer(code, std::move(body));
    if (code == 503) ctx_.Set("Retry-After", "1");
    if (code == 415) ctx_.Set("Accept-Encoding", kReadCodings);
    closeAfterWrite_ = true;
    http10_ = false;
    sendAnswer(true);
  }

  // Builds the answer's head and sends head and body with as few system
  // calls as the socket allows; what it does not take at once is written as
  // the client reads.
  void sendAnswer(bool withBody) {
    out_.clear();
    writeAnswerHead(
        out_, ctx_,
        AnswerFraming{.closeAfter = closeAfterWrite_,
                      .http10 = http10_,
                      .date = currentHttpDate(),
                      .requestId = server_.requestIds ? requestId_.view() : std::string_view()});
    outBody_ = withBody && bodyAllowed(ctx_.StatusCode()) ? std::string_view(ctx_.ResponseBody())
                                                          : std::string_view();
    sent_ = 0;
    writeStart_ = Clock::now();
    switch (sendNow()) {
      case Sent::kAll:
        return answerSent();
      case Sent::kSome:
        return writeRest();
      case Sent::kFailed:
        return closeNow();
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
    setDeadline(transferDeadline(server_.options.writeTimeout, writeStart_, readByClient()));
    std::array<iovec, 2> iov;
    size_t count = remaining(iov);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(iov[0].iov_base, iov[0].iov_len),
                                                 asio::const_buffer()};
    if (count == 2) buffers[1] = asio::buffer(iov[1].iov_base, iov[1].iov_len);
    socket_.async_write_some(buffers, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->closeNow();
      self->sent_ += n;
      std::array<iovec, 2> rest;
      if (self->remaining(rest) == 0) return self->answerSent();
      self->writeRest();
    });
  }

  // The whole answer is with the kernel: close, or go on to the next request.
  void answerSent() {
    // A large answer's memory goes back to the system (and to the budget)
    // as soon as the kernel has it.
    const bool largeAnswer = releaseIfLarge(ctx_.MutableResponseBody());
    ctx_.ReleaseAnswer();
    // The request body goes too: the connection may linger before it closes.
    const bool largeRequest = releaseIfLarge(ctx_.MutableBody());
    ctx_.ReleaseBody();
    // Once per large request, not on the path of ordinary ones: the trim
    // walks the heaps, a millisecond or so.
    if (largeAnswer || largeRequest) malloc_trim(0);
    if (closeAfterWrite_) return lingerClose();
    phase_ = Phase::kHead;
    deadline_.moveTo(server_.options.idleTimeout);
    if (len_ > 0) {
      // Pipelined bytes wait: the next request starts posted, so that a long
      // pipeline does not nest calls.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
      return;
    }
    if (deadline_.armedLate()) armTimer(deadline_.due());
    waitReadable();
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

  // ---- deadlines (see ConnectionDeadline) ----

  void startTimer() {
    deadline_.moveTo(server_.options.idleTimeout);
    armTimer(deadline_.due());
  }
  void setDeadline(Clock::duration d) {
    deadline_.moveTo(d);
    if (deadline_.armedLate()) armTimer(deadline_.due());
  }
  void armTimer(Clock::time_point at) {
    if (closed_) return;
    deadline_.arm(at, [self = shared_from_this()] { self->onTimer(); });
  }

  void onTimer() {
    if (closed_) return;
    // A request away on a worker or another loop's fiber: the time a
    // handler takes is not the client's to answer for.
    if (away_ || phase_ == Phase::kDecode) {
      return armTimer(Clock::now() + server_.recheck);
    }
    if (Clock::now() < deadline_.due()) return armTimer(deadline_.due());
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
    setDeadline(rejecting_ ? Clock::duration(kRejectLingerTime) : Clock::duration(kLingerTime));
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
    deadline_.cancel();
  }

  Server::Impl& server_;
  tcp::socket socket_;
  ConnectionDeadline deadline_;
  asio::steady_timer hold_;  // an answer made to wait (Hold)
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t len_ = 0;
  Phase phase_ = Phase::kHead;
  Context ctx_;
  RequestReader reader_{ctx_};
  std::string out_;
  std::string_view outBody_;
  size_t sent_ = 0;
  bool headRequest_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfterWrite_ = false;
  // What the store-bound request's handler returned on its fiber (a
  // connection runs one request at a time), until finish() takes it.
  HandlerResult storeResult_;
  bool timedOut_ = false;
  bool closed_ = false;
  bool rejecting_ = false;        // turned away over a connection cap
  bool countedClient_ = false;    // counted in the server's ClientConnections
  Clock::time_point bodyStart_;   // the head of the request being read came in
  Clock::time_point writeStart_;  // the answer being written was begun
  // Undoes the body's content codings between bodyReady() and dispatch().
  std::unique_ptr<ContentDecoder> decoder_;
  const size_t ioThread_;
  bool counting_ = false;
  // The id of the request being answered, while an observer wants ids.
  RequestId requestId_;
  Clock::time_point startedAt_;
  bool requestOpen_ = false;  // a head was read and its answer not yet told
  Clock::time_point requestStart_;
  // The request runs on a worker or another loop's fiber, which owns the
  // Context until its result is posted back; the socket stays here.
  bool away_ = false;
};

}  // namespace

std::shared_ptr<Connection> openSession(Server::Impl& server, tcp::socket socket, size_t ioThread) {
  return std::make_shared<Session>(server, std::move(socket), ioThread);
}

}  // namespace todo::web::detail
