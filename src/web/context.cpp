/*
 * Keeps the state of one request and its answer, and offers handlers lookups and changes on it.
 * Headers, route parameters and locals are small lists searched from the front, so the first match
 * counts. Next() and AnswerAfter() hand control to the route walker and the offloader, and without
 * them simply finish. Since the object serves one request after another, Reset() must run before
 * the next request is filled in.
 */
#include "web/context.h"

#include "common/text.h"

namespace todo::web {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated `list` already holds `item`.
bool listHas(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Whole items are compared, so "Accept" is not found in "Accept-Encoding".
    if (trim(list.substr(0, comma)) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

HandlerResult Done() { return HandlerResult{}; }

HandlerResult Error(std::string text) {
  return HandlerResult{HandlerResult::Kind::kError, std::move(text)};
}

// An absent header and one with an empty value look the same here; Has() tells them apart.
std::string_view Context::Get(std::string_view header) const {
  for (const Header& h : requestHeaders_) {
    if (equalsIgnoreCase(h.name, header)) return h.value;
  }
  return {};
}

std::vector<std::string_view> Context::GetAll(std::string_view header) const {
  std::vector<std::string_view> values;
  for (const Header& h : requestHeaders_) {
    if (equalsIgnoreCase(h.name, header)) values.push_back(h.value);
  }
  return values;
}

bool Context::Has(std::string_view header) const {
  for (const Header& h : requestHeaders_) {
    if (equalsIgnoreCase(h.name, header)) return true;
  }
  return false;
}

std::string_view Context::Params(std::string_view name) const {
  for (const auto& [key, value] : route_.params) {
    if (key == name) return value;
  }
  return {};
}

// Overwrites an existing key in place, so each key is stored once and GetLocal() sees the latest
// value.
void Context::SetLocal(std::string_view key, int64_t value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  locals_.emplace_back(std::string(key), value);
}

std::optional<int64_t> Context::GetLocal(std::string_view key) const {
  for (const auto& [k, v] : locals_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// On replacement the name keeps the spelling it was first set with.
void Context::Set(std::string_view header, std::string_view value) {
  for (auto& [name, v] : responseHeaders_) {
    if (equalsIgnoreCase(name, header)) {
      v.assign(value);
      return;
    }
  }
  responseHeaders_.emplace_back(std::string(header), std::string(value));
}

void Context::Append(std::string_view header, std::string_view value) {
  for (auto& [name, v] : responseHeaders_) {
    if (!equalsIgnoreCase(name, header)) continue;
    // An empty value is replaced, which avoids a leading comma. "Origin" plus "Accept-Encoding"
    // gives "Origin, Accept-Encoding"; adding either again changes nothing.
    if (v.empty()) {
      v.assign(value);
    } else if (!listHas(v, value)) {
      v.append(", ").append(value);
    }
    return;
  }
  responseHeaders_.emplace_back(std::string(header), std::string(value));
}

std::string_view Context::ResponseHeader(std::string_view header) const {
  for (const auto& [name, v] : responseHeaders_) {
    if (equalsIgnoreCase(name, header)) return v;
  }
  return {};
}

// The walker is null until the request is dispatched, and the chain then ends with the answer as
// it stands.
HandlerResult Context::Next() {
  return route_.walker != nullptr ? route_.walker->Next(*this) : Done();
}

HandlerResult Offloader::Hold(Context&, std::chrono::milliseconds) { return Done(); }

HandlerResult Context::AnswerAfter(std::chrono::milliseconds delay) {
  if (offloader_ == nullptr || delay.count() <= 0) return Done();
  return offloader_->Hold(*this, delay);
}

// Drops the views into the old request, including the route parameters, before its bytes go away.
// The peer address, offloader, budget pointers, trusted proxies and compression settings stay, as
// they belong to the connection.
void Context::Reset() {
  method_ = {};
  path_ = {};
  query_ = {};
  requestHeaders_.clear();
  body_.clear();
  bodyCodingFailure_.clear();
  heldBody_.release();
  route_.matchPath.clear();
  route_.walker = nullptr;
  route_.entry = 0;
  route_.handler = 0;
  route_.methodBit = 0;
  route_.routeMatched = false;
  route_.params.clear();
  locals_.clear();
  // A handler that sets no status therefore answers 200, whatever the previous request got.
  status_ = 200;
  responseHeaders_.clear();
  responseBody_.clear();
  heldAnswer_.release();
}

// Stores views only: the caller's buffer must outlive their use.
void Context::SetRequest(std::string_view method, std::string_view path, std::string_view query) {
  method_ = method;
  path_ = path;
  query_ = query;
}

void Context::ApplyError(const std::string& text) { FrameworkAnswer(500, text); }

// Replaces status, content type and body, whatever a handler had written; other headers stay.
void Context::FrameworkAnswer(int code, std::string body) {
  Status(code);
  Set("Content-Type", kPlainText);
  Send(std::move(body));
}

void answerOverloaded(Context& ctx) {
  ctx.Status(503);
  ctx.Set("Retry-After", "1");
  ctx.Set("Content-Type", kPlainText);
  ctx.Send("Service Unavailable: too busy, try again shortly");
}

}  // namespace todo::web
