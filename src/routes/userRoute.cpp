/*
 * Registers two open POST routes that run as hashing work, then a guarded group whose handlers run
 * as store work.
 */
#include "routes/userRoute.h"

#include "controllers/userController.h"
#include "middlewares/userMiddleWare.h"

namespace todo {

void SetupUserRoutes(web::App& app) {
  using web::Work;
  // Full paths, since these go on the app itself: the caller has no token yet.
  app.Post("/api/user/create", web::Blocking(CreateUser, Work::kHashing));
  app.Post("/api/user/login", web::Blocking(Login, Work::kHashing));
  auto api = app.Group("/api/user", VerifyTokenMiddleware);
  api.Post("/get-all", web::Blocking(GetAllUsers, Work::kStore));
  api.Post("/get/:id", web::Blocking(GetUserById, Work::kStore));
  // An update never changes the password, so it never hashes.
  api.Post("/update/:id", web::Blocking(UpdateUserById, Work::kStore));
  api.Post("/delete/:id", web::Blocking(DeleteUserById, Work::kStore));
}

}  // namespace todo
