// App: the HTTP application: route registration and serving.
//
// Register everything first, then serve; the route table is read-only while
// requests are served. Registering a route is one line: method, path, handler.
//
//   App app;
//   app.Use("/", Cors());
//   app.Get("/", welcomeMessage);
//   web::Group todos = app.Group("/api/todos", VerifyTokenMiddleware);
//   todos.Post("/get/:id", Offloaded(GetToDoById, Work::kStore));
//   ops::ShutdownSignals signals;  // before any serving thread starts
//   Status drained = ops::ServeUntilSignalled(app, "0.0.0.0", 8000, signals);
//
// Handlers run on the I/O threads and must not block: wrap any handler that
// waits (store calls, bcrypt, files) in Offloaded() with its class of work.
// Store-bound handlers (Work::kStore) stay on their I/O thread, on a fiber
// whose store calls suspend it instead of blocking (see LoopFibers); they must
// wait on nothing else. The other classes run on threads of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "web/context.h"
#include "web/cors.h"
#include "web/request_observer.h"
#include "web/router.h"
#include "web/server_options.h"

namespace todo::web {

namespace detail {
class Server;
}  // namespace detail

// Registers routes under a prefix; made by App::Group. Paths are the prefix
// followed by the given path. Valid while its App lives.
class Group {
 public:
  Group& Get(std::string_view path, Handler h) { return Add(Method::kGet, path, {std::move(h)}); }
  Group& Head(std::string_view path, Handler h) { return Add(Method::kHead, path, {std::move(h)}); }
  Group& Post(std::string_view path, Handler h) { return Add(Method::kPost, path, {std::move(h)}); }
  Group& Put(std::string_view path, Handler h) { return Add(Method::kPut, path, {std::move(h)}); }
  Group& Delete(std::string_view path, Handler h) {
    return Add(Method::kDelete, path, {std::move(h)});
  }
  Group& Patch(std::string_view path, Handler h) {
    return Add(Method::kPatch, path, {std::move(h)});
  }
  Group& Options(std::string_view path, Handler h) {
    return Add(Method::kOptions, path, {std::move(h)});
  }
  Group& Add(Method method, std::string_view path, std::vector<Handler> handlers);

 private:
  friend class App;
  Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  Router* router_;
  std::string prefix_;
};

class App {
 public:
  App();
  explicit App(ServerOptions options);
  ~App();  // Stop(): a no-op unless Start() is serving
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A middleware entry on `prefix` for every method (plain text prefix).
  void Use(std::string_view prefix, Handler middleware);

  void Get(std::string_view path, Handler h) { Add(Method::kGet, path, {std::move(h)}); }
  void Head(std::string_view path, Handler h) { Add(Method::kHead, path, {std::move(h)}); }
  void Post(std::string_view path, Handler h) { Add(Method::kPost, path, {std::move(h)}); }
  void Put(std::string_view path, Handler h) { Add(Method::kPut, path, {std::move(h)}); }
  void Delete(std::string_view path, Handler h) { Add(Method::kDelete, path, {std::move(h)}); }
  void Connect(std::string_view path, Handler h) { Add(Method::kConnect, path, {std::move(h)}); }
  void Options(std::string_view path, Handler h) { Add(Method::kOptions, path, {std::move(h)}); }
  void Trace(std::string_view path, Handler h) { Add(Method::kTrace, path, {std::move(h)}); }
  void Patch(std::string_view path, Handler h) { Add(Method::kPatch, path, {std::move(h)}); }
  // A route with an ordered list of handlers (each may pass on to the next).
  void Add(Method method, std::string_view path, std::vector<Handler> handlers);

  // Registers `middleware` on `prefix` and returns a group whose routes are
  // registered as prefix + path.
  web::Group Group(std::string_view prefix, Handler middleware);

  // One per handler in each registration.
  size_t HandlerCount() const { return router_.HandlerCount(); }
  const Router& router() const { return router_; }

  // `observer` sees every answer from the next Start on (after those added
  // before it); it must outlive serving. The request metrics and the access
  // log are the service's.
  void Observe(RequestObserver* observer) { options_.observers.push_back(observer); }

  // Starts serving on background threads and returns at once: "failed to
  // listen: " and the reason when the socket cannot be opened. `listening`
  // (if set) runs with the bound port before the first connection is served;
  // Port() is that port (useful with port 0). ops::ServeUntilSignalled()
  // serves the service this way until a signal, then drains.
  todo::Status Start(std::string_view address, uint16_t port,
                     const std::function<void(uint16_t)>& listening = {});
  uint16_t Port() const;
  // The drain: no new connection is accepted, idle connections close,
  // requests in flight are served to the end with "Connection: close".
  void BeginDrain();
  // Connections not yet closed (during a drain: those still serving).
  size_t OpenConnections() const;
  // How long a drain may take (ServerOptions::drainTimeout).
  std::chrono::milliseconds DrainTimeout() const { return options_.drainTimeout; }
  // While serving: the load of all Offloaded() threads together; all zero
  // otherwise.
  WorkLoad Load() const;
  // What one class of blocking work is doing now (zeros when not serving).
  WorkStats Load(Work work) const;
  // The I/O threads serving connections (0 when not serving).
  size_t IoThreads() const;
  // Stops accepting, closes every connection and joins all threads; waits
  // for running Offloaded() handlers to return.
  void Stop();

 private:
  ServerOptions options_;
  Router router_;
  std::unique_ptr<detail::Server> server_;
};

// Runs `h` as work of class `work`: for Work::kStore on a fiber of the I/O
// thread (its store calls wait without blocking the thread), for the others
// on the server's pool for that class instead of the I/O thread. Its answer
// goes out on the connection when it returns. Whatever middleware did before
// (headers, locals) carries over. Handlers reached from `h` through Next()
// run in the same place. When the class has no room, `h` does not run: the
// answer is 503 with Retry-After.
Handler Offloaded(Handler h, Work work = Work::kStore);

}  // namespace todo::web
