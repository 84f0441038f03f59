// User handlers and the log-in. All of them call the store (and bcrypt) and
// so run off the I/O threads; HashingGate's checks alone run on them.
#pragma once

#include "auth/login_throttle.h"
#include "web/context.h"

namespace todo {

web::HandlerResult CreateUser(web::Context& c);
web::HandlerResult GetAllUsers(web::Context& c);
web::HandlerResult GetUserById(web::Context& c);
web::HandlerResult UpdateUserById(web::Context& c);
web::HandlerResult DeleteUserById(web::Context& c);
// The log-in, on a hashing thread: the e-mail look-up (an unknown one counts
// for the client), then the back-off of the account and the client (429 at
// once while it cools down, no hash), then bcrypt.
web::HandlerResult Login(web::Context& c, LoginThrottle& throttle);

// The one handler of a hashing route: on the I/O thread, before `next`
// queues the request for a hashing thread, the client address's budget
// and, for the log-in (`logIn`), the client's count of unknown e-mails and
// the e-mail last found naming a cooling account are checked; any of them
// answers 429, sent after the throttle's refusal delay. A flood of refused
// guesses so stays off the store and the workers, and off the CPU.
web::Handler HashingGate(LoginThrottle& throttle, web::Handler next, bool logIn);

}  // namespace todo
