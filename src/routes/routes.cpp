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

void SetupRoutes(web::App& app, LoginThrottle& throttle, CallerCache* callers) {
  app.Use("/", web::Cors());
  app.Head("/", welcomeMessage);
  app.Get("/", welcomeMessage);
  SetupTaskRoutes(app, callers);
  SetupUserRoutes(app, throttle, callers);
  SetupReportRoutes(app);
}

void SetupTaskRoutes(web::App& app, CallerCache* callers) {
  using web::Work;
  // The caller is found on the store's fiber, past the guard.
  auto store = [callers](CallerHandler h) {
    return web::Offloaded(ForCaller(callers, h), Work::kStore);
  };
  auto api = app.Group("/api/todos", VerifyTokenMiddleware);
  api.Post("/get-all", store(GetToDos));
  api.Post("/create", store(CreateToDos));
  api.Post("/get/:id", store(GetToDoById));
  api.Post("/update/:id", store(UpdateToDoById));
  api.Post("/delete/:id", store(DeleteToDoById));
}

void SetupUserRoutes(web::App& app, LoginThrottle& throttle, CallerCache* callers) {
  using web::Work;
  auto store = [callers](CallerHandler h) {
    return web::Offloaded(ForCaller(callers, h), Work::kStore);
  };
  const bool ownAccounts = callers != nullptr && callers->rules().ownersOnly();
  auto create = [ownAccounts](web::Context& c) { return CreateUser(c, ownAccounts); };
  // One handler per route, as the banner counts them.
  app.Post("/api/user/create",
           noStore(HashingGate(throttle, web::Offloaded(create, Work::kHashing), /*logIn=*/false)));
  auto login = [&throttle](web::Context& c) { return Login(c, throttle); };
  app.Post("/api/user/login",
           noStore(HashingGate(throttle, web::Offloaded(login, Work::kHashing), /*logIn=*/true)));
  auto api = app.Group("/api/user", VerifyTokenMiddleware);
  api.Post("/get-all", noStore(store(GetAllUsers)));
  api.Post("/get/:id", noStore(store(GetUserById)));
  // An update never changes the password, so it never hashes.
  api.Post("/update/:id", noStore(store(UpdateUserById)));
  api.Post("/delete/:id", store(DeleteUserById));
}

void SetupReportRoutes(web::App& app) {
  using web::Work;
  app.Post(kExcelReportPath, web::Offloaded(GenerateExcelHandler, Work::kReport));
  app.Post(kPdfReportPath, web::Offloaded(GeneratePDFHandler, Work::kReport));
}

}  // namespace todo
