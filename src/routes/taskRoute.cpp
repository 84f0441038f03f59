/*
 * Binds POST paths under one guarded prefix to blocking task handlers, which run as store work.
 */
#include "routes/taskRoute.h"

#include "controllers/taskController.h"
#include "middlewares/userMiddleWare.h"

namespace todo {

void SetupTaskRoutes(web::App& app) {
  using web::Work;
  auto api = app.Group("/api/todos", VerifyTokenMiddleware);
  api.Post("/get-all", web::Blocking(GetToDos, Work::kStore));
  api.Post("/create", web::Blocking(CreateToDos, Work::kStore));
  api.Post("/get/:id", web::Blocking(GetToDoById, Work::kStore));
  api.Post("/update/:id", web::Blocking(UpdateToDoById, Work::kStore));
  api.Post("/delete/:id", web::Blocking(DeleteToDoById, Work::kStore));
}

}  // namespace todo
