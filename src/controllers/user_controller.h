// User handlers and the log-in. All of them call the store (and bcrypt) and
// so run off the I/O threads; HashingGate's checks alone run on them.
#pragma once

#include <string_view>

#include "auth/login_throttle.h"
#include "controllers/callers.h"
#include "web/context.h"

namespace todo {

// The path the user list's next-page links name.
inline constexpr std::string_view kUserListPath = "/api/user/get-all";

// Registration. With `ownAccounts` (the owner policy) the account gets what
// a caller may not choose whatever the body says: a server-chosen id,
// role_id 0, not verified, not deleted, no token, no OTP, the time of now.
web::HandlerResult CreateUser(web::Context& c, bool ownAccounts);
// The guarded user routes. A caller that is not an administrator reaches
// only its own account: the list holds it alone, another account answers
// 404 "User not found", and its update keeps role_id, is_verified and
// is_deleted as stored. The list reads a page as GetToDos does (no
// `completed`).
web::HandlerResult GetAllUsers(web::Context& c, const Caller& caller);
web::HandlerResult GetUserById(web::Context& c, const Caller& caller);
web::HandlerResult UpdateUserById(web::Context& c, const Caller& caller);
web::HandlerResult DeleteUserById(web::Context& c, const Caller& caller);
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
