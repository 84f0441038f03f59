/*
 * Builds the middleware that adds the cross-origin headers. It sorts requests by Origin, method
 * and Access-Control-Request-Method, and either answers itself or calls Next().
 */
#include "web/cors.h"

namespace todo::web {

Handler Cors() {
  return [](Context& ctx) -> HandlerResult {
    // An empty header counts as absent: it names no origin, method or header.
    if (ctx.Get("Origin").empty()) return ctx.Next();
    const std::string_view requestHeaders = ctx.Get("Access-Control-Request-Headers");
    const bool hasRequestHeaders = !requestHeaders.empty();

    // The headers are set before Next(), so they are in place whichever later handler writes the
    // answer.
    if (ctx.Method() != "OPTIONS") {
      ctx.Set("Access-Control-Allow-Origin", "*");
      if (hasRequestHeaders) ctx.Set("Access-Control-Allow-Headers", requestHeaders);
      return ctx.Next();
    }
    if (ctx.Get("Access-Control-Request-Method").empty()) {
      ctx.Append("Vary", "Origin");
      return ctx.Next();
    }
    // Append() keeps what Vary already lists.
    ctx.Append("Vary", "Access-Control-Request-Method");
    ctx.Append("Vary", "Access-Control-Request-Headers");
    ctx.Append("Vary", "Origin");
    ctx.Set("Access-Control-Allow-Origin", "*");
    ctx.Set("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    if (hasRequestHeaders) ctx.Set("Access-Control-Allow-Headers", requestHeaders);
    ctx.Status(204);
    // Returning without Next() ends the chain here.
    return Done();
  };
}

}  // namespace todo::web
