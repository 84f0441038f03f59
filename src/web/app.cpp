/*
 * Gathers routes and middleware in one router and hands it to a server object that Start creates
 * and Stop destroys. While there is no server, the port, load and connection queries return zeros.
 * Blocking handlers are wrapped by Offloaded, which looks up the offloader in the request's
 * context at each call.
 */
#include "web/app.h"

#include <utility>

#include "web/server.h"

namespace todo::web {

Group& Group::Add(Method method, std::string_view path, std::vector<Handler> handlers) {
  std::string full = prefix_;
  // "get" under "/api" becomes "/api/get"; an empty path registers the prefix itself.
  if (!path.empty() && path.front() != '/') full += '/';
  full.append(path);
  router_->Add(method, full, std::move(handlers));
  return *this;
}

App::App() : App(ServerOptions{}) {}

App::App(ServerOptions options) : options_(options) {}

App::~App() { Stop(); }

void App::Use(std::string_view prefix, Handler middleware) {
  router_.Use(prefix, {std::move(middleware)});
}

void App::Add(Method method, std::string_view path, std::vector<Handler> handlers) {
  router_.Add(method, path, std::move(handlers));
}

web::Group App::Group(std::string_view prefix, Handler middleware) {
  // An empty handler registers no middleware, and the group is still usable.
  if (middleware) router_.Use(prefix, {std::move(middleware)});
  return web::Group(&router_, std::string(prefix));
}

todo::Status App::Start(std::string_view address, uint16_t port,
                        const std::function<void(uint16_t)>& listening) {
  // A running server is ended first, so a second Start replaces it and picks up the current
  // options.
  Stop();
  server_ = std::make_unique<detail::Server>(router_, options_);
  todo::Status status = server_->Start(address, port, listening);
  if (!status.ok()) server_.reset();
  return status;
}

void App::BeginDrain() {
  if (server_) server_->BeginDrain();
}

size_t App::OpenConnections() const { return server_ ? server_->OpenConnections() : 0; }

uint16_t App::Port() const { return server_ ? server_->Port() : 0; }

WorkLoad App::Load() const { return server_ ? server_->Load() : WorkLoad{}; }

WorkStats App::Load(Work work) const { return server_ ? server_->Load(work) : WorkStats{}; }

size_t App::IoThreads() const { return server_ ? server_->IoThreads() : 0; }

void App::Stop() {
  if (server_) server_->Stop();
  server_.reset();
}

Handler Offloaded(Handler h, Work work) {
  return [h = std::move(h), work](Context& ctx) -> HandlerResult {
    Offloader* offloader = ctx.GetOffloader();
    // Without an offloader the handler simply runs on the calling thread.
    if (offloader == nullptr) return h(ctx);
    return offloader->Offload(ctx, h, work);
  };
}

}  // namespace todo::web
