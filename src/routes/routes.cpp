#include "routes/routes.h"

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
  api.Post("/get-all", web::Offloaded(GetToDos, Work::kStore));
  api.Post("/create", web::Offloaded(CreateToDos, Work::kStore));
  api.Post("/get/:id", web::Offloaded(GetToDoById, Work::kStore));
  api.Post("/update/:id", web::Offloaded(UpdateToDoById, Work::kStore));
  api.Post("/delete/:id", web::Offloaded(DeleteToDoById, Work::kStore));
}

void SetupUserRoutes(web::App& app, LoginThrottle& throttle) {
  using web::Work;
  // One handler per route, as the banner counts them.
  app.Post("/api/user/create",
           HashingGate(throttle, web::Offloaded(CreateUser, Work::kHashing), /*logIn=*/false));
  auto login = [&throttle](web::Context& c) { return Login(c, throttle); };
  app.Post("/api/user/login",
           HashingGate(throttle, web::Offloaded(login, Work::kHashing), /*logIn=*/true));
  auto api = app.Group("/api/user", VerifyTokenMiddleware);
  api.Post("/get-all", web::Offloaded(GetAllUsers, Work::kStore));
  api.Post("/get/:id", web::Offloaded(GetUserById, Work::kStore));
  // An update never changes the password, so it never hashes.
  api.Post("/update/:id", web::Offloaded(UpdateUserById, Work::kStore));
  api.Post("/delete/:id", web::Offloaded(DeleteUserById, Work::kStore));
}

void SetupReportRoutes(web::App& app) {
  using web::Work;
  app.Post(kExcelReportPath, web::Offloaded(GenerateExcelHandler, Work::kReport));
  app.Post(kPdfReportPath, web::Offloaded(GeneratePDFHandler, Work::kReport));
}

}  // namespace todo
