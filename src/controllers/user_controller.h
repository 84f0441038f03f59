// User handlers and the log-in. All of them call the store (and bcrypt) and
// so run off the I/O threads.
#pragma once

#include "web/context.h"

namespace todo {

web::HandlerResult CreateUser(web::Context& c);
web::HandlerResult GetAllUsers(web::Context& c);
web::HandlerResult GetUserById(web::Context& c);
web::HandlerResult UpdateUserById(web::Context& c);
web::HandlerResult DeleteUserById(web::Context& c);
web::HandlerResult Login(web::Context& c);

}  // namespace todo
