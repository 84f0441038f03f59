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

// `h` with "Cache-Control: no-store" on its answers: those that carry a
// token or user records must not be kept by a browser or a shared cache.
web::Handler noStore(web::Handler h) {
  return [h = std::move(h)](web::Context& c) {
    c.Set("Cache-Control", "no-store");
    return h(c);
  };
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
           noStore(HashingGate(throttle, web::Offloaded(CreateUser, Work::kHashing), false)));
  auto login = [&throttle](web::Context& c) { return Login(c, throttle); };
  app.Post("/api/user/login",
           noStore(HashingGate(throttle, web::Offloaded(login, Work::kHashing), /*logIn=*/true)));
  auto api = app.Group("/api/user", VerifyTokenMiddleware);
  api.Post("/get-all", noStore(web::Offloaded(GetAllUsers, Work::kStore)));
  api.Post("/get/:id", noStore(web::Offloaded(GetUserById, Work::kStore)));
  // An update never changes the password, so it never hashes.
  api.Post("/update/:id", noStore(web::Offloaded(UpdateUserById, Work::kStore)));
  api.Post("/delete/:id", web::Offloaded(DeleteUserById, Work::kStore));
}

void SetupReportRoutes(web::App& app) {
  using web::Work;
  app.Post(kExcelReportPath, web::Offloaded(GenerateExcelHandler, Work::kReport));
  app.Post(kPdfReportPath, web::Offloaded(GeneratePDFHandler, Work::kReport));
}

}  // namespace todo
