#include "routes/taskRoute.h"

#include "controllers/taskController.h"
#include "middlewares/userMiddleWare.h"

namespace todo {

void SetupTaskRoutes(web::App& app) {
  auto api = app.Group("/api/todos", VerifyTokenMiddleware);
  api.Post("/get-all", web::Blocking(GetToDos));
  api.Post("/create", web::Blocking(CreateToDos));
  api.Post("/get/:id", web::Blocking(GetToDoById));
  api.Post("/update/:id", web::Blocking(UpdateToDoById));
  api.Post("/delete/:id", web::Blocking(DeleteToDoById));
}

}  // namespace todo
