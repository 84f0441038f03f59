// VerifyTokenMiddleware: the token guard in front of the task and user routes.
#pragma once

#include "web/context.h"

namespace todo {

// Answers 401 with the guard's message, or sets the request value "userID"
// to the token's user id and passes the request on.
web::HandlerResult VerifyTokenMiddleware(web::Context& c);

}  // namespace todo
