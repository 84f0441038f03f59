#include "routes/userRoute.h"

#include "controllers/userController.h"
#include "middlewares/userMiddleWare.h"

namespace todo {

void SetupUserRoutes(web::App& app) {
  app.Post("/api/user/create", web::Blocking(CreateUser));
  app.Post("/api/user/login", web::Blocking(Login));
  auto api = app.Group("/api/user", VerifyTokenMiddleware);
  api.Post("/get-all", web::Blocking(GetAllUsers));
  api.Post("/get/:id", web::Blocking(GetUserById));
  api.Post("/update/:id", web::Blocking(UpdateUserById));
  api.Post("/delete/:id", web::Blocking(DeleteUserById));
}

}  // namespace todo
