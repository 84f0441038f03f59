// User handlers and the log-in. All of them but ClientBudget call the store
// (and bcrypt) and so run off the I/O threads.
#pragma once

#include "auth/login_throttle.h"
#include "web/context.h"

namespace todo {

web::HandlerResult CreateUser(web::Context& c);
web::HandlerResult GetAllUsers(web::Context& c);
web::HandlerResult GetUserById(web::Context& c);
web::HandlerResult UpdateUserById(web::Context& c);
web::HandlerResult DeleteUserById(web::Context& c);
// The log-in in two steps on two classes of work, so that a refused guess
// never waits behind hashes: LoginLookup (store) reads the account by its
// e-mail, answers 429 at once while it cools down and claims the attempt;
// LoginVerify (hashing) checks the password and issues the token. Below the
// thresholds the answers are those of a single step.
web::HandlerResult LoginLookup(web::Context& c, LoginThrottle& throttle);
web::HandlerResult LoginVerify(web::Context& c, LoginThrottle& throttle);

// The log-in's first step, on the I/O thread: a small body naming an e-mail
// whose account LoginLookup last found cooling down is answered 429 at
// once, with no look-up; everything else passes on. It keeps a flood of
// refused guesses off the store and the worker threads.
web::Handler LoginEarlyRefusal(LoginThrottle& throttle);

// Middleware for the hashing routes (runs on the I/O thread): takes one
// request from the client address's budget, or answers 429.
web::Handler ClientBudget(LoginThrottle& throttle);

}  // namespace todo
