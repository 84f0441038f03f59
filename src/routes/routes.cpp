#include "routes/routes.h"

#include <vector>

#include "auth/token_guard.h"
#include "controllers/report_controller.h"
#include "controllers/task_controller.h"
#include "controllers/user_controller.h"
#include "web/cors.h"

namespace todo {
namespace {

web::HandlerResult welcomeMessage(web::Context& c) {
  c.Status(200);
  c.Send("Welcome 😊");
  return web::Done();
}

}  // namespace

void SetupRoutes(web::App& app, LoginThrottle& throttle) {
  app.Use("/", web::Cors());
  app.Head("/", welcomeMessage);
  app.Get("/", welcomeMessage);
  SetupTaskRoutes(app);
  SetupUserRoutes(app, throttle);
  SetupReportRoutes(app);
}

void SetupTaskRoutes(web::App& app) {
  using web::Work;
  auto api = app.Group("/api/todos", VerifyTokenMiddleware);
  api.Post("/get-all", web::Blocking(GetToDos, Work::kStore));
  api.Post("/create", web::Blocking(CreateToDos, Work::kStore));
  api.Post("/get/:id", web::Blocking(GetToDoById, Work::kStore));
  api.Post("/update/:id", web::Blocking(UpdateToDoById, Work::kStore));
  api.Post("/delete/:id", web::Blocking(DeleteToDoById, Work::kStore));
}

void SetupUserRoutes(web::App& app, LoginThrottle& throttle) {
  using web::Work;
  auto lookup = [&throttle](web::Context& c) { return LoginLookup(c, throttle); };
  auto verify = [&throttle](web::Context& c) { return LoginVerify(c, throttle); };
  std::vector<web::Handler> create = {web::Blocking(CreateUser, Work::kHashing)};
  std::vector<web::Handler> login = {LoginEarlyRefusal(throttle),
                                     web::Blocking(lookup, Work::kStore),
                                     web::Blocking(verify, Work::kHashing)};
  // The client's budget is spent on the I/O thread, before any queue.
  if (throttle.limitsClients()) {
    create.insert(create.begin(), ClientBudget(throttle));
    login.insert(login.begin(), ClientBudget(throttle));
  }
  app.Add(web::Method::kPost, "/api/user/create", std::move(create));
  app.Add(web::Method::kPost, "/api/user/login", std::move(login));
  auto api = app.Group("/api/user", VerifyTokenMiddleware);
  api.Post("/get-all", web::Blocking(GetAllUsers, Work::kStore));
  api.Post("/get/:id", web::Blocking(GetUserById, Work::kStore));
  // An update never changes the password, so it never hashes.
  api.Post("/update/:id", web::Blocking(UpdateUserById, Work::kStore));
  api.Post("/delete/:id", web::Blocking(DeleteUserById, Work::kStore));
}

void SetupReportRoutes(web::App& app) {
  using web::Work;
  app.Post(kExcelReportPath, web::Blocking(GenerateExcelHandler, Work::kReport));
  app.Post(kPdfReportPath, web::Blocking(GeneratePDFHandler, Work::kReport));
}

}  // namespace todo
