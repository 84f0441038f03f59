// Router: the ordered route table and the way a request walks it.
//
// Entries are tried in registration order. A middleware entry serves all nine
// methods and matches every match path that begins with its prefix (plain
// text, so "/api/todos" also matches "/api/todosx"). A route serves one method
// and matches the whole match path, where a ":name" segment matches one
// non-empty run of characters up to the next "/".
//
// The match path is the path as sent, lower-cased (ASCII), with trailing "/"
// removed (a lone "/" stays); registered paths are prepared the same way and
// get a leading "/" when they lack one.
//
// The table is filled before serving starts and only read afterwards, so any
// number of threads may dispatch through it at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace todo::web {

// The nine methods the server accepts, in the order used for Allow headers.
enum class Method : uint8_t {
  kGet,
  kHead,
  kPost,
  kPut,
  kDelete,
  kConnect,
  kOptions,
  kTrace,
  kPatch
};
inline constexpr size_t kMethodCount = 9;
inline constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The method spelled exactly (capitals); nullopt for anything else.
std::optional<Method> parseMethod(std::string_view text);

// Lower-cases and strips trailing "/" (keeping a lone "/") into `out`.
void prepareMatchPath(std::string_view path, std::string& out);

class Router final : public RouteWalker {
 public:
  // Registers a middleware entry on `prefix` for every method.
  void Use(std::string_view prefix, std::vector<Handler> handlers);
  // Registers a route for one method.
  void Add(Method method, std::string_view path, std::vector<Handler> handlers);
  // One per handler in each registration.
  size_t HandlerCount() const { return handlerCount_; }

  // Answers the request in `ctx` from the first entry (the caller has set
  // the request). Rejects unknown methods with 400.
  HandlerResult Dispatch(Context& ctx) const;

  // "METHOD /path" of every route (not middleware), in registration order.
  std::vector<std::string> RouteLabels() const;
  // After Dispatch: the position in RouteLabels() of the route that served
  // the request, or that would have served it when middleware answered
  // first (the token guard, say); RouteLabels().size() when no route matches.
  size_t RouteSlot(const Context& ctx) const;

  HandlerResult Next(Context& ctx) const override;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name without ':'
    bool param = false;
  };
  struct Entry {
    uint16_t methods = 0;  // bit per Method
    bool middleware = false;
    std::string path;               // prepared path or prefix
    std::vector<Segment> segments;  // only for routes with parameters
    std::vector<Handler> handlers;
    size_t routeSlot = 0;  // routes only: position among the routes
  };

  // Tries entries from index `from` on; runs out into the 404/405 answer.
  HandlerResult searchFrom(Context& ctx, size_t from) const;
  // Whether `entry` matches the request; the route's parameters go into
  // `params` when given.
  bool matches(const Entry& entry, const Context& ctx,
               std::vector<std::pair<std::string_view, std::string_view>>* params) const;
  void answerNoMatch(Context& ctx) const;

  std::vector<Entry> entries_;
  size_t handlerCount_ = 0;
  size_t routeCount_ = 0;
};

}  // namespace todo::web
