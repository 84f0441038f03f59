#include "web/answer_head.h"

#include <algorithm>
#include <ostream>  // before the library's string view, which prints to one

#include <boost/beast/http/status.hpp>

#include "common/text.h"

namespace todo::web {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The reason phrase for `code`; "" for a code without one.
std::string_view reasonOf(int code) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(http::int_to_status(code));
  std::string_view text(reason.data(), reason.size());
  // The library names unknown codes "<unknown-status>": those go without.
  return !text.empty() && text.front() == '<' ? std::string_view() : text;
}

}  // namespace

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  size_t start = out.size();
  out.append(name).append(": ").append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n");
}

void writeAnswerHead(std::string& out, const Context& ctx, const AnswerFraming& framing) {
  const int code = ctx.StatusCode();
  const std::string& body = ctx.ResponseBody();
  out.append("HTTP/1.1 ");
  appendDecimal(out, code);
  out.push_back(' ');
  out.append(reasonOf(code)).append("\r\n");
  bool hasContentType = false;
  for (const auto& [name, value] : ctx.ResponseHeaders()) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Date") ||
        equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    hasContentType = hasContentType || equalsIgnoreCase(name, "Content-Type");
    if (equalsIgnoreCase(name, "X-Content-Type-Options")) continue;  // written below
    appendHeader(out, name, value);
  }
  // No answer is to be read as anything but its Content-Type says.
  appendHeader(out, "X-Content-Type-Options", "nosniff");
  if (bodyAllowed(code)) {
    if (!hasContentType && !body.empty()) appendHeader(out, "Content-Type", kPlainText);
    out.append("Content-Length: ");
    appendDecimal(out, body.size());
    out.append("\r\n");
  }
  appendHeader(out, "Date", framing.date);
  if (!framing.requestId.empty()) appendHeader(out, "X-Request-Id", framing.requestId);
  if (framing.closeAfter) {
    appendHeader(out, "Connection", "close");
  } else if (framing.http10) {
    appendHeader(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
}

}  // namespace todo::web
