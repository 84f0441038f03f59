// The CORS layer in front of a guarded prefix, over real HTTP.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "web/app.h"

namespace todo::web {
namespace {

using todo::testing::HttpConnection;
using todo::testing::requestText;

class CorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Use("/", Cors());
    app_.Get("/", [](Context& ctx) {
      ctx.Send("Welcome 😊");
      return Done();
    });
    // Stands in for the token guard: nothing passes.
    app_.Group("/api/todos",
               [](Context& ctx) {
                 ctx.Status(401).Send("no token");
                 return Done();
               })
        .Post("/get-all", [](Context&) { return Done(); });
    port_ = todo::testing::startOnLoopback(app_);
  }

  std::optional<todo::testing::HttpResponse> send(const std::string& raw) {
    // Each call uses a new connection that closes on return, so no connection state carries over
    // between requests. The result is empty if the exchange fails, hence the has_value checks in
    // the tests.
    HttpConnection conn(port_);
    return conn.exchange(raw);
  }

  App app_{ServerOptions{.ioThreads = 1}};
  uint16_t port_ = 0;
};

TEST_F(CorsTest, PreflightIsAnsweredBeforeTheGuard) {
  auto r = send(requestText("OPTIONS", "/api/todos/get-all",
                            "Origin: https://app.example\r\n"
                            "Access-Control-Request-Method: POST\r\n"
                            "Access-Control-Request-Headers: authorization,content-type\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("Vary"),
            "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
  // The path has only a POST handler, so this list is not derived from the route's own methods.
  EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  // The requested header names are echoed back as they were sent.
  EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "authorization,content-type");
  // A 204 has no body, so it must not carry a length or type either.
  for (const char* absent : {"Access-Control-Max-Age", "Access-Control-Allow-Credentials",
                             "Access-Control-Expose-Headers", "Content-Length", "Content-Type"}) {
    EXPECT_FALSE(r->has(absent)) << absent;
  }

  // Without requested headers there is nothing to echo.
  r = send(requestText("OPTIONS", "/anything",
                       "Origin: https://app.example\r\nAccess-Control-Request-Method: GET\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->has("Access-Control-Allow-Headers"));
}

TEST_F(CorsTest, OptionsWithoutRequestMethodIsRoutedWithVaryOrigin) {
  // Without Access-Control-Request-Method this is no preflight, so it goes on to the router. The
  // root has only a GET route, which gives 405 with Allow: GET.
  auto r = send(requestText("OPTIONS", "/", "Origin: https://app.example\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Allow"), "GET");
  EXPECT_EQ(r->header("Vary"), "Origin");
  EXPECT_FALSE(r->has("Access-Control-Allow-Origin"));

  // The same kind of request under the guarded prefix reaches the guard instead.
  r = send(requestText("OPTIONS", "/api/todos/get-all", "Origin: https://app.example\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
}

TEST_F(CorsTest, OtherRequestsWithOriginKeepTheHeadersOnAnyAnswer) {
  // Access-Control-Request-Headers is echoed on an ordinary GET too, but here no Vary is added.
  auto r = send(requestText(
      "GET", "/", "Origin: https://app.example\r\nAccess-Control-Request-Headers: x-a\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "x-a");
  EXPECT_FALSE(r->has("Vary"));

  // The guard ends the chain itself, yet its 401 must still carry the allowed origin, or a browser
  // would hide the answer from the calling page.
  r = send(requestText("POST", "/api/todos/get-all", "Origin: https://app.example\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r->has("Access-Control-Allow-Headers"));

  // No route matches this path; the 404 has to carry the header as well.
  r = send(requestText("GET", "/nope", "Origin: https://app.example\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
}

TEST_F(CorsTest, WithoutOriginNothingIsAdded) {
  // The request method header alone does not make a preflight; Origin is needed too.
  auto r =
      send(requestText("OPTIONS", "/api/todos/get-all", "Access-Control-Request-Method: POST\r\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);  // no preflight without Origin: the guard answers
  for (const char* absent :
       {"Vary", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods"}) {
    EXPECT_FALSE(r->has(absent)) << absent;
  }
}

TEST(CorsVary, JoinsWithoutRepeatingValues) {
  // This test builds its own app because its middleware must run ahead of Cors, which the fixture
  // registers first.
  App app(ServerOptions{.ioThreads = 1});
  app.Use("/", [](Context& ctx) {
    ctx.Set("Vary", "Origin");
    return ctx.Next();
  });
  app.Use("/", Cors());
  uint16_t port = todo::testing::startOnLoopback(app);
  HttpConnection conn(port);
  auto r = conn.exchange(
      requestText("OPTIONS", "/x", "Origin: o\r\nAccess-Control-Request-Method: GET\r\n"));
  ASSERT_TRUE(r.has_value());
  // Origin keeps the place the middleware gave it and is not added again; Cors appends only its
  // other two values.
  EXPECT_EQ(r->header("Vary"),
            "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  // The values must be joined in a single header line, not spread over several.
  EXPECT_EQ(r->count("Vary"), 1u);
}

}  // namespace
}  // namespace todo::web
