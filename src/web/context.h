// Context: one HTTP request and the answer being built for it.
//
// A connection owns one Context and reuses it for each request it reads; the
// views it hands out stay valid until the handler chain of that request has
// finished. Handlers run on an I/O thread unless wrapped in Offloaded() (see
// app.h), in which case the chain continues on a fiber of that thread (store
// calls) or on a worker thread; either way only one thread touches a Context
// at a time.
//
// This header is included widely: it must not pull in the HTTP library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/answer_budget.h"

namespace todo::web {

class Context;
class TrustedProxies;
struct AnswerCompression;

// What a handler tells the framework when it returns.
struct HandlerResult {
  enum class Kind {
    kDone,     // the answer in the Context is complete
    kError,    // the framework answers 500 with `text` as the body
    kPending,  // the chain moved to a worker thread; it writes the answer later
  };
  Kind kind = Kind::kDone;
  std::string text;

  bool done() const { return kind == Kind::kDone; }
  bool error() const { return kind == Kind::kError; }
  bool pending() const { return kind == Kind::kPending; }
};

using Handler = std::function<HandlerResult(Context&)>;

// The handler answered (or left the default empty 200 answer).
HandlerResult Done();
// The handler failed; the framework answers 500 with `text` as plain text.
HandlerResult Error(std::string text);

// Classes of work that blocks. Each has its own threads and bounded queue
// (sizes in ServerOptions), so that none waits behind another: a flood of
// log-ins never delays a task fetch.
enum class Work : uint8_t {
  kStore,    // store calls and little else
  kHashing,  // bcrypt (registration, log-in)
  kReport,   // writing a report file
};
inline constexpr size_t kWorkClasses = 3;

// Runs a handler as its class of work on the server that serves the request
// (a fiber of the I/O thread for store-bound work, else a worker pool).
// Implemented by the server; a Context that is not served by a connection
// (unit use) runs the handler in place.
// Walks the route table for a request: implemented by the Router that
// dispatched it, which alone reads and moves the request's RoutePosition.
class RouteWalker {
 public:
  // The handler after the one now running: the entry's next handler, else
  // the next matching entry's first, else the no-match answer.
  virtual HandlerResult Next(Context& ctx) const = 0;

 protected:
  ~RouteWalker() = default;
};

// Where a request is in the route table.
struct RoutePosition {
  std::string matchPath;  // the path as routes match it (lower-cased, see prepareMatchPath)
  const RouteWalker* walker = nullptr;  // set by Dispatch
  size_t entry = 0;                     // the entry now running
  size_t handler = 0;                   // its handler now running
  uint16_t methodBit = 0;
  bool routeMatched = false;  // a route (not middleware) matched
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

class Offloader {
 public:
  virtual ~Offloader() = default;
  // Either queues the handler (pending result) or, when the class's queue is
  // full, answers 503 at once without running it.
  virtual HandlerResult Offload(Context& ctx, const Handler& handler, Work work) = 0;
  // Sends the answer already written in `ctx` once `delay` has passed,
  // without holding the thread (pending result). Default: at once.
  virtual HandlerResult Hold(Context& ctx, std::chrono::milliseconds delay);
};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request ----
  std::string_view Method() const { return method_; }
  // The request path as sent: no query string, no percent-decoding.
  std::string_view Path() const { return path_; }
  // The query string as sent, without its "?"; empty when there is none.
  std::string_view Query() const { return query_; }
  // Request header value (name compared without regard to case); "" if absent.
  // When a header is repeated, the first occurrence is returned.
  std::string_view Get(std::string_view header) const;
  // Every value of a header, in the order the request sent them.
  std::vector<std::string_view> GetAll(std::string_view header) const;
  // True when the request carries the header, even with an empty value.
  bool Has(std::string_view header) const;
  // The body, its content codings undone (see content_coding.h).
  std::string_view Body() const { return body_; }
  // Why the body's content codings could not be undone (it is not what they
  // say); "" when there were none or they were undone. The body is then
  // empty: a handler that reads it fails with this reason (decodeRequestBody).
  std::string_view BodyCodingFailure() const { return bodyCodingFailure_; }
  // The connection's peer address as text ("127.0.0.1", "::1"); "" when the
  // Context is not served by a connection. A proxy in front is the peer.
  std::string_view PeerAddress() const { return peerAddress_; }
  // The value of the route's ":name" segment, cut from the path as sent;
  // "" when the matched route has no such segment.
  std::string_view Params(std::string_view name) const;

  // Request-local values, set by middleware for later handlers ("userID").
  void SetLocal(std::string_view key, int64_t value);
  std::optional<int64_t> GetLocal(std::string_view key) const;

  // ---- the answer ----
  Context& Status(int code) {
    status_ = code;
    return *this;
  }
  // Sets a response header, replacing any earlier value of the same name.
  void Set(std::string_view header, std::string_view value);
  // Adds `value` to a comma-separated response header (Vary, Allow), joined
  // by ", ", unless the header already lists it.
  void Append(std::string_view header, std::string_view value);
  // Replaces the response body.
  void Send(std::string body) { responseBody_ = std::move(body); }

  int StatusCode() const { return status_; }
  // Response header value as set so far; "" if not set.
  std::string_view ResponseHeader(std::string_view header) const;
  const std::string& ResponseBody() const { return responseBody_; }
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const {
    return responseHeaders_;
  }

  // Passes the request on: to the current entry's next handler, or after the
  // entry's last handler to the next matching entry of the route table. When
  // nothing else matches, the framework's 404/405 answer is written and Done()
  // returned. Returns what the later handlers return. A handler that receives
  // a pending result must return it unchanged and touch the Context no more:
  // the chain now runs on a worker thread.
  HandlerResult Next();

  // The answer written so far goes out after `delay`, the I/O thread serving
  // others meanwhile: a refusal made to wait costs its sender time, not the
  // server CPU. Return what it returns. Outside a server: at once.
  HandlerResult AnswerAfter(std::chrono::milliseconds delay);

  // ---- used by the server and the router ----
  struct Header {
    std::string_view name;
    std::string_view value;
  };
  // Clears everything for the next request; keeps allocated capacity.
  void Reset();
  void SetRequest(std::string_view method, std::string_view path, std::string_view query);
  void AddRequestHeader(std::string_view name, std::string_view value) {
    requestHeaders_.push_back({name, value});
  }
  // The budget of large answers of the server serving this Context; null
  // when there is none (unit use): every size is granted.
  AnswerBudget* Budget() const { return budget_; }
  void SetBudget(AnswerBudget* budget) { budget_ = budget; }
  // Keeps the answer's share of the budget until the answer has been sent
  // (ReleaseAnswer) or the Context is reset.
  void HoldAnswer(AnswerReservation held) { heldAnswer_ = std::move(held); }
  void ReleaseAnswer() { heldAnswer_.release(); }
  std::string& MutableBody() { return body_; }
  void SetBodyCodingFailure(std::string why) { bodyCodingFailure_ = std::move(why); }
  // The budget of buffered request bodies of the server serving this
  // Context (null: unit use), and the share the request's body holds of it
  // until the body is given back (ReleaseBody) or the Context is reset.
  AnswerBudget* BodyBudget() const { return bodyBudget_; }
  void SetBodyBudget(AnswerBudget* budget) {
    bodyBudget_ = budget;
    heldBody_ = AnswerReservation(budget);
  }
  AnswerReservation& HeldBody() { return heldBody_; }
  void ReleaseBody() { heldBody_.release(); }
  std::string& MutableResponseBody() { return responseBody_; }
  // The request's place in the route table, for the Router.
  RoutePosition& Route() { return route_; }
  const RoutePosition& Route() const { return route_; }
  void SetOffloader(Offloader* offloader) { offloader_ = offloader; }
  // Set once per connection; kept across Reset().
  void SetPeerAddress(std::string address) { peerAddress_ = std::move(address); }
  // The proxies the server trusts to name the client (see clientAddress());
  // null when no server serves this Context. Set once per connection.
  void SetTrustedProxies(const TrustedProxies* trusted) { trustedProxies_ = trusted; }
  const TrustedProxies* GetTrustedProxies() const { return trustedProxies_; }
  // Which answers may be compressed (see answer_compression.h); null when no
  // server serves this Context: none is. Set once per connection.
  void SetAnswerCompression(const AnswerCompression* c) { answerCompression_ = c; }
  const AnswerCompression* GetAnswerCompression() const { return answerCompression_; }
  Offloader* GetOffloader() const { return offloader_; }
  // Turns an error result into the framework's 500 answer.
  void ApplyError(const std::string& text);
  // Writes one of the framework's own plain-text answers.
  void FrameworkAnswer(int code, std::string body);

 private:
  std::string_view method_;
  std::string_view path_;
  std::string_view query_;
  std::vector<Header> requestHeaders_;
  std::string body_;
  std::string bodyCodingFailure_;

  RoutePosition route_;

  std::vector<std::pair<std::string, int64_t>> locals_;

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  std::string responseBody_;

  Offloader* offloader_ = nullptr;
  std::string peerAddress_;
  const TrustedProxies* trustedProxies_ = nullptr;
  const AnswerCompression* answerCompression_ = nullptr;
  AnswerBudget* budget_ = nullptr;
  AnswerReservation heldAnswer_;
  AnswerBudget* bodyBudget_ = nullptr;
  AnswerReservation heldBody_;
};

// The answer when the service has no room for a request now (a full class of
// work, the budget of large answers spent): 503 with Retry-After, before
// anything of the request's own answer is written. Headers set so far (CORS)
// stay, so a browser can read it.
void answerOverloaded(Context& ctx);

}  // namespace todo::web
