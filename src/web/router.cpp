/*
 * Runs a request through the registered handlers as a chain. Dispatch records the method bit and
 * match path in the Context, and searchFrom calls the first handler of the first matching entry.
 * That handler continues the chain by calling Next, which resumes from the position saved in the
 * Context. Because progress lives there and not in the Router, the dispatching methods can be
 * const. When the entries run out, answerNoMatch chooses between 404 and 405.
 */
#include "web/router.h"

#include <utility>

#include "common/text.h"

namespace todo::web {

namespace {

constexpr uint16_t kAllMethods = (1u << kMethodCount) - 1;

// The enum value is the bit's position: kPost is 2, so its bit is 4.
uint16_t bitOf(Method m) { return static_cast<uint16_t>(1u << static_cast<unsigned>(m)); }

// Escapes the characters that would let a path turn into markup when the
// not-found text is shown by a browser.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Turns "Api/:ID/" into "/api/:id" and an empty path into "/"; parameter names are lower-cased
// too.
std::string prepareRegisteredPath(std::string_view path) {
  std::string withSlash;
  if (path.empty() || path.front() != '/') withSlash = "/";
  withSlash.append(path);
  std::string out;
  prepareMatchPath(withSlash, out);
  return out;
}

}  // namespace

std::optional<Method> parseMethod(std::string_view text) {
  for (size_t i = 0; i < kMethodCount; ++i) {
    // The index becomes the enum value, so kMethodNames must keep the order of Method.
    if (kMethodNames[i] == text) return static_cast<Method>(i);
  }
  return std::nullopt;
}

void prepareMatchPath(std::string_view path, std::string& out) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // One byte out per byte in, cut only at the end: matches() relies on this to use match-path
  // offsets in the original path.
  out.resize(path.size());
  for (size_t i = 0; i < path.size(); ++i) out[i] = asciiLower(path[i]);
}

void Router::Use(std::string_view prefix, std::vector<Handler> handlers) {
  Entry entry;
  entry.methods = kAllMethods;
  entry.middleware = true;
  entry.path = prepareRegisteredPath(prefix);
  // Counted before the move below empties the vector.
  handlerCount_ += handlers.size();
  entry.handlers = std::move(handlers);
  entries_.push_back(std::move(entry));
}

void Router::Add(Method method, std::string_view path, std::vector<Handler> handlers) {
  Entry entry;
  entry.methods = bitOf(method);
  entry.path = prepareRegisteredPath(path);
  // Without a ':' the segments stay empty, which tells matches() to compare the whole path as one
  // string.
  if (entry.path.find(':') != std::string::npos) {
    // Split "/a/:id/b" into its segments; a lone "/" has none.
    std::string_view rest = std::string_view(entry.path).substr(1);
    while (!rest.empty() || entry.segments.empty()) {
      size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      Segment s;
      s.param = !seg.empty() && seg.front() == ':';
      s.text = std::string(s.param ? seg.substr(1) : seg);
      entry.segments.push_back(std::move(s));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  handlerCount_ += handlers.size();
  entry.handlers = std::move(handlers);
  // Numbered apart from entries_, so middleware registered in between does not shift a route's
  // place in RouteLabels().
  entry.routeSlot = routeCount_++;
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Router::RouteLabels() const {
  std::vector<std::string> labels;
  for (const Entry& entry : entries_) {
    if (entry.middleware) continue;
    for (size_t i = 0; i < kMethodCount; ++i) {
      if (entry.methods & (1u << i)) {
        labels.push_back(std::string(kMethodNames[i]) + " " + entry.path);
        break;
      }
    }
  }
  return labels;
}

size_t Router::RouteSlot(const Context& ctx) const {
  // Dispatch returns before setting these for an unknown method, so such a request gets the "no
  // route" value.
  if (ctx.Route().walker != this || ctx.Route().methodBit == 0) return routeCount_;
  // The saved entry may be middleware, or one past the end, if the matched route called Next; the
  // scan below then finds the slot.
  if (ctx.Route().routeMatched && ctx.Route().entry < entries_.size() &&
      !entries_[ctx.Route().entry].middleware) {
    return entries_[ctx.Route().entry].routeSlot;
  }
  for (const Entry& entry : entries_) {
    if (entry.middleware || !(entry.methods & ctx.Route().methodBit)) continue;
    if (matches(entry, ctx, nullptr)) return entry.routeSlot;
  }
  return routeCount_;
}

HandlerResult Router::Next(Context& ctx) const {
  RoutePosition& at = ctx.Route();
  if (at.entry >= entries_.size()) return Done();
  const Entry& entry = entries_[at.entry];
  if (at.handler + 1 < entry.handlers.size()) {
    // Advanced before the call, since the handler may itself call Next and must find the new
    // position.
    ++at.handler;
    return entry.handlers[at.handler](ctx);
  }
  return searchFrom(ctx, at.entry + 1);
}

HandlerResult Router::Dispatch(Context& ctx) const {
  std::optional<Method> method = parseMethod(ctx.Method());
  if (!method) {
    ctx.FrameworkAnswer(400, "Invalid http method");
    return Done();
  }
  ctx.Route().walker = this;
  ctx.Route().methodBit = bitOf(*method);
  prepareMatchPath(ctx.Path(), ctx.Route().matchPath);
  return searchFrom(ctx, 0);
}

bool Router::matches(const Entry& entry, const Context& ctx,
                     std::vector<std::pair<std::string_view, std::string_view>>* params) const {
  const std::string& path = ctx.Route().matchPath;
  if (entry.middleware) return path.compare(0, entry.path.size(), entry.path) == 0;
  if (entry.segments.empty()) return path == entry.path;

  // Walk the pattern's segments over the path's; offsets in the match path
  // equal those in the path as sent, which is where parameter values come from.
  size_t pos = 1;  // after the leading "/"
  if (path.empty() || path.front() != '/') return false;
  // An earlier entry may have failed halfway: "/a/:id/b" tried on "/a/7/c" stores id before "b"
  // mismatches.
  if (params != nullptr) params->clear();
  for (size_t i = 0; i < entry.segments.size(); ++i) {
    const Segment& seg = entry.segments[i];
    if (i > 0) {
      if (pos >= path.size() || path[pos] != '/') return false;
      ++pos;
    }
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (seg.param) {
      if (end == pos) return false;
      // Cut from the path as sent, so the value keeps its capitals although matching ignores case.
      if (params != nullptr) params->emplace_back(seg.text, ctx.Path().substr(pos, end - pos));
    } else if (std::string_view(path).substr(pos, end - pos) != seg.text) {
      return false;
    }
    pos = end;
  }
  // Rejects leftovers: "/a/:id/b" on "/a/7/b/c" stops at 6 of 8.
  return pos == path.size();
}

HandlerResult Router::searchFrom(Context& ctx, size_t from) const {
  for (size_t i = from; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    // The check for no handlers also protects front() below, which is undefined on an empty
    // vector.
    if (!(entry.methods & ctx.Route().methodBit) || entry.handlers.empty()) continue;
    if (!matches(entry, ctx, &ctx.Route().params)) continue;
    // Stays set when the route calls Next, so running out of entries afterwards gives 404, not
    // 405.
    if (!entry.middleware) ctx.Route().routeMatched = true;
    ctx.Route().entry = i;
    ctx.Route().handler = 0;
    return entry.handlers.front()(ctx);
  }
  // Marks the chain as finished: a further Next returns at once instead of answering again.
  ctx.Route().entry = entries_.size();
  answerNoMatch(ctx);
  return Done();
}

void Router::answerNoMatch(Context& ctx) const {
  uint16_t allowed = 0;
  if (!ctx.Route().routeMatched) {
    for (const Entry& entry : entries_) {
      if (entry.middleware || (entry.methods & ctx.Route().methodBit)) continue;
      // Passing null leaves the request's stored parameters untouched.
      if (matches(entry, ctx, nullptr)) allowed |= entry.methods;
    }
  }
  if (allowed != 0) {
    ctx.FrameworkAnswer(405, "Method Not Allowed");
    for (size_t i = 0; i < kMethodCount; ++i) {
      // For a path with GET and DELETE routes, allowed is 1 + 16 = 17, giving GET, then DELETE.
      if (allowed & (1u << i)) ctx.Append("Allow", kMethodNames[i]);
    }
    return;
  }
  // Only the path needs escaping; the method has already matched one of kMethodNames.
  ctx.FrameworkAnswer(404, "Cannot " + std::string(ctx.Method()) + " " + escapeHtml(ctx.Path()));
}

}  // namespace todo::web
