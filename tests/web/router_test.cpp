// Routing over real HTTP: how paths, methods and entries meet.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "web/app.h"

namespace todo::web {
namespace {

using todo::testing::HttpConnection;
using todo::testing::requestText;

HandlerResult welcome(Context& ctx) {
  ctx.Status(200).Send("Welcome 😊");
  return Done();
}

// Sends `text` as the body; for routes whose answer names which route ran.
Handler say(std::string text) {
  return [text](Context& ctx) {
    ctx.Send(text);
    return Done();
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Use("/api/todos/", [](Context& ctx) {
      ctx.Set("X-Guard", "todos");
      return ctx.Next();
    });
    app_.Head("/", welcome);
    app_.Get("/", welcome);
    app_.Post("/api/todos/get/:id", [](Context& ctx) {
      ctx.Send("id=" + std::string(ctx.Params("id")));
      return Done();
    });
    app_.Get("/Mixed/Case/", say("mixed"));
    app_.Get("nolead", say("nolead"));
    app_.Get("/echo/:name/tail", [](Context& ctx) {
      ctx.Send(std::string(ctx.Path()) + "|" + std::string(ctx.Query()) + "|" +
               std::string(ctx.Params("name")));
      return Done();
    });
    // A route that passes on resumes the search after its own entry.
    app_.Get("/pass", [](Context& ctx) { return ctx.Next(); });
    app_.Get("/pass", say("second"));
    // Within one entry, passing on runs the entry's next handler.
    app_.Add(Method::kGet, "/chain",
             {[](Context& ctx) {
                ctx.Set("X-One", "1");
                return ctx.Next();
              },
              say("two")});
    // A route that passes on into nothing: not found, even though POST
    // serves the path, because a route did match.
    app_.Get("/fallthrough", [](Context& ctx) { return ctx.Next(); });
    app_.Post("/fallthrough", say("post"));
    app_.Get("/fail", [](Context&) { return Error("store failed: boom"); });
    web::Group users = app_.Group("/api/user", [](Context& ctx) {
      ctx.Set("X-Guard", "user");
      return ctx.Next();
    });
    users.Post("/get-all", say("users")).Put("get-all", say("put users"));
    port_ = todo::testing::startOnLoopback(app_);
  }

  App app_{ServerOptions{.ioThreads = 2}};
  uint16_t port_ = 0;
};

TEST_F(RouterTest, MatchesByTheRules) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string guard;  // X-Guard header expected ("" for none)
    std::string allow = "";
  };
  const std::vector<Case> cases = {
      {requestText("GET", "/"), 200, "Welcome 😊", ""},
      {requestText("GET", "/?x=1"), 200, "Welcome 😊", ""},
      // Case and trailing slashes never change the match; the id keeps its
      // case and escapes.
      {requestText("POST", "/API/ToDos/Get/AbC%2F/"), 200, "id=AbC%2F", "todos"},
      {requestText("POST", "/api/todos/get/7//"), 200, "id=7", "todos"},
      {requestText("GET", "/mixed/CASE"), 200, "mixed", ""},
      {requestText("GET", "/nolead/"), 200, "nolead", ""},
      {requestText("GET", "/Echo/Ab%2F/Tail?q=1&b"), 200, "/Echo/Ab%2F/Tail|q=1&b|Ab%2F", ""},
      // An empty :id segment never reaches the handler.
      {requestText("POST", "/api/todos/get/"), 404, "Cannot POST /api/todos/get/", "todos"},
      {requestText("POST", "/api/todos/get//x"), 404, "Cannot POST /api/todos/get//x", "todos"},
      // Middleware prefixes are plain text prefixes.
      {requestText("GET", "/api/todosx"), 404, "Cannot GET /api/todosx", "todos"},
      {requestText("DELETE", "/API/TODOS"), 404, "Cannot DELETE /API/TODOS", "todos"},
      {requestText("GET", "/api/todo"), 404, "Cannot GET /api/todo", ""},
      // Another method's route serves the path: 405 and Allow in fixed order.
      {requestText("POST", "/"), 405, "Method Not Allowed", "", "GET, HEAD"},
      {requestText("GET", "/api/todos/get/7"), 405, "Method Not Allowed", "todos", "POST"},
      {requestText("GET", "/api/user/get-all/"), 405, "Method Not Allowed", "user", "POST, PUT"},
      {requestText("POST", "/api/user/GET-ALL"), 200, "users", "user"},
      {requestText("PUT", "/api/user/get-all"), 200, "put users", "user"},
      {requestText("GET", "/pass"), 200, "second", ""},
      {requestText("GET", "/fallthrough"), 404, "Cannot GET /fallthrough", ""},
      {requestText("POST", "/fallthrough"), 200, "post", ""},
      {requestText("GET", "/fail"), 500, "store failed: boom", ""},
      {requestText("PATCH", "/nope"), 404, "Cannot PATCH /nope", ""},
      {requestText("GET", "/a<b>&'\"c"), 404, "Cannot GET /a&lt;b&gt;&amp;&#39;&#34;c", ""},
      {requestText("post", "/"), 400, "Invalid http method", ""},
      {requestText("FETCH", "/"), 400, "Invalid http method", ""},
  };
  HttpConnection conn(port_);  // all on one keep-alive connection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto r = conn.exchange(c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("X-Guard"), c.guard);
    EXPECT_EQ(r->header("Allow"), c.allow);
    EXPECT_EQ(r->count("Allow"), c.allow.empty() ? 0u : 1u);
    if (c.status != 200) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, HandlersOfOneEntryRunInOrder) {
  HttpConnection conn(port_);
  auto r = conn.exchange(requestText("GET", "/chain"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "two");
  EXPECT_EQ(r->header("X-One"), "1");
}

TEST_F(RouterTest, CountsOneHandlerPerHandlerInEachRegistration) {
  // middleware 1, HEAD/GET "/" 2, one route each for :id, Mixed, nolead, echo,
  // two for /pass, two handlers for /chain, two for /fallthrough, /fail,
  // the group's middleware and its two routes.
  EXPECT_EQ(app_.HandlerCount(), 1u + 2 + 4 + 2 + 2 + 2 + 1 + 3);
}

}  // namespace
}  // namespace todo::web
