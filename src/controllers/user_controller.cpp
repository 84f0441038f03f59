#include "controllers/user_controller.h"

#include "api/answer.h"
#include "auth/login_throttle.h"
#include "auth/password.h"
#include "auth/token.h"
#include "controllers/list_answer.h"
#include "controllers/login_request.h"
#include "controllers/path_id.h"
#include "controllers/update_requests.h"
#include "database/database.h"
#include "models/user.h"
#include "web/client_address.h"

namespace todo {
namespace {

// Reads the user named by the path's id. On failure the answer is written
// and returned; on success nothing is written.
std::optional<web::HandlerResult> readUserFromPath(web::Context& c, User& user) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  if (!key) return Fail(c, 500, "Something went wrong");
  Result<std::optional<User>> found = DBConn->FindByKey<User>(*key);
  if (!found.ok()) return Fail(c, 500, "Something went wrong");
  if (!found->has_value()) return Fail(c, 404, "User not found");
  user = std::move(**found);
  return std::nullopt;
}

// The largest log-in body decoded on the I/O thread.
constexpr size_t kEarlyBodyLimit = 1024;

// The account whose one turn per delay the I/O thread claimed for this log-in.
constexpr std::string_view kLoginTurnKey = "loginTurn";

// Decodes and checks a log-in body; on failure the answer is written.
bool decodeLogin(web::Context& c, LoginRequest& login) {
  if (Status decoded = decodeRequestBody(c, login); !decoded.ok()) {
    JsonObject body = Envelope(0, "Failed to parse request body");
    body.setText("error", decoded.message());
    JSON(c, 400, body);
    return false;
  }
  if (login.Email.empty() || login.Password.empty()) {
    // "is" (not "are") is the service's exact text.
    Fail(c, 400, "Email and Password is required");
    return false;
  }
  return true;
}

// A throttled request: 429, the whole seconds to wait, no hash computed.
web::HandlerResult tooMany(web::Context& c, int64_t seconds, std::string_view message) {
  c.Set("Retry-After", std::to_string(seconds));
  return Fail(c, 429, message);
}

// The same, decided on the I/O thread: sent after the throttle's refusal delay.
web::HandlerResult refuseEarly(web::Context& c, const LoginThrottle& throttle, int64_t seconds,
                               std::string_view message) {
  web::HandlerResult answered = tooMany(c, seconds, message);
  if (!answered.done()) return answered;
  return c.AnswerAfter(throttle.options().refusalDelay);
}

}  // namespace

web::HandlerResult CreateUser(web::Context& c) {
  User user;
  if (!decodeRequestBody(c, user).ok()) return Fail(c, 500, "Missing Parameters");
  if (user.FirstName.empty()) return Fail(c, 400, "First name is required");
  if (user.LastName.empty()) return Fail(c, 400, "Last name is required");
  // The doubled blanks below are the service's exact texts.
  if (user.Email.empty()) return Fail(c, 400, "Email  is required");
  if (user.Password.empty()) return Fail(c, 400, "Password  is required");
  if (user.FirstName.size() < 3) {
    return Fail(c, 400, "First name must be at least 3 characters long");
  }
  Result<std::string> hashed = hashPassword(user.Password);
  if (!hashed.ok()) return Fail(c, 500, "Error hashing password");
  user.Password = std::move(hashed).value();
  // "Wrong" with a capital W is the service's exact text.
  if (!DBConn->InsertRecord(user).ok()) return Fail(c, 500, "Something went Wrong");
  JsonObject body = Envelope(1, "User Created Successfully");
  body.setRecord("data", user);
  return JSON(c, 200, body);
}

web::HandlerResult GetAllUsers(web::Context& c) {
  return answerList<User>(c, "Users Fetched Successfully");
}

web::HandlerResult GetUserById(web::Context& c) {
  User user;
  if (auto answered = readUserFromPath(c, user)) return *answered;
  JsonObject body = Envelope(1, "User Fetched Successfully");
  body.setRecord("data", user);
  return JSON(c, 200, body);
}

web::HandlerResult UpdateUserById(web::Context& c) {
  User user;
  if (auto answered = readUserFromPath(c, user)) return *answered;
  UpdateUser update;
  if (!decodeRequestBody(c, update).ok()) return Fail(c, 500, "Missing Parameters");
  user.FirstName = std::move(update.FirstName);
  user.LastName = std::move(update.LastName);
  user.RoleID = update.RoleID;
  user.Email = std::move(update.Email);
  user.PhoneNumber = std::move(update.PhoneNumber);
  user.IsVerified = update.IsVerified;
  user.IsDeleted = update.IsDeleted;
  user.Token = std::move(update.Token);
  user.OTPCode = update.OTPCode;
  user.OTPExpiryTime = update.OTPExpiryTime;
  // A refused save must not be reported as an update.
  if (!DBConn->SaveRecord(user).ok()) return Fail(c, 500, "Something went wrong");
  JsonObject body = Envelope(1, "User Updated Successfully");
  body.setRecord("data", user);
  return JSON(c, 200, body);
}

web::HandlerResult DeleteUserById(web::Context& c) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  if (!key) return Fail(c, 500, "Something went wrong");
  Result<User> user = DBConn->FirstByKey<User>(*key);
  if (user.status().isNotFound()) return Fail(c, 404, "User not found");
  if (!user.ok()) return Fail(c, 500, "Something went wrong");
  if (!DBConn->DeleteRecord(*user).ok()) return Fail(c, 500, "Something went wrong");
  return JSON(c, 200, Envelope(1, "User deleted successfully"));
}

web::HandlerResult Login(web::Context& c, LoginThrottle& throttle) {
  LoginRequest login;
  if (!decodeLogin(c, login)) return web::Done();
  const std::string client = web::clientAddress(c);
  Result<User> found = DBConn->FirstByEmail(login.Email);
  if (found.status().isNotFound()) {
    throttle.recordUnknownEmail(client);
    return Fail(c, 404, "User of this email does not exist");
  }
  if (!found.ok()) return Fail(c, 500, "DB Error");
  User& user = *found;
  // Decided after the look-up and before the hash: past the threshold one
  // attempt per delay goes on, however many arrive together. The attempt
  // that claimed the turn on the I/O thread holds it already.
  if (c.GetLocal(kLoginTurnKey) != user.ID) {
    if (int64_t wait = throttle.claimAttempt(user.ID, client).wait; wait > 0) {
      throttle.rememberEmail(login.Email, user.ID);
      return tooMany(c, wait, kAccountThrottledMessage);
    }
  }
  if (!verifyPassword(user.Password, login.Password)) {
    throttle.recordFailure(user.ID, client);
    return Fail(c, 401, "Invalid username or password. Please try again");
  }
  throttle.recordSuccess(user.ID, client);
  Result<std::string> token = GenerateToken(user.ID);
  if (!token.ok()) {
    JsonObject body = Envelope(0, "Failed to Generate Token");
    body.setText("errorMessage", token.status().message());
    return JSON(c, 500, body);
  }
  // Only the token's digest is kept: a leaked table must not hand out live tokens.
  user.Token = sha256Hex(*token);
  if (!DBConn->SaveRecord(user).ok()) {
    return Fail(c, 500, "Failed to update user details.Try Again.");
  }
  JsonObject body = Envelope(1, "Login Successful");
  body.setRecord("data", user);
  body.setText("token", *token);
  return JSON(c, 200, body);
}

web::Handler HashingGate(LoginThrottle& throttle, web::Handler next, bool logIn) {
  // Held by pointer: the queued request refers to the handler it runs, and
  // the route table keeps this closure (and so the handler) for good.
  auto queued = std::make_shared<const web::Handler>(std::move(next));
  return [&throttle, queued, logIn](web::Context& c) -> web::HandlerResult {
    if (!throttle.limitsClients() && !(logIn && throttle.backOffOn())) return (*queued)(c);
    const std::string client = web::clientAddress(c);
    if (int64_t wait = throttle.takeClientRequest(client)) {
      return refuseEarly(c, throttle, wait, kClientThrottledMessage);
    }
    if (!logIn) return (*queued)(c);
    // A client that named too many unknown e-mails waits whatever it names now.
    if (int64_t wait = throttle.unknownEmailWait(client)) {
      return refuseEarly(c, throttle, wait, kAccountThrottledMessage);
    }
    // A log-in body is small: a larger or encoded one is left to the worker,
    // as is every body the worker would refuse.
    if (c.Body().size() <= kEarlyBodyLimit && !c.Has("Content-Encoding")) {
      LoginRequest login;
      if (decodeRequestBody(c, login).ok() && !login.Email.empty()) {
        int64_t userId = 0;
        LoginThrottle::Attempt attempt = throttle.claimByEmail(login.Email, client, &userId);
        if (attempt.wait > 0) {
          return refuseEarly(c, throttle, attempt.wait, kAccountThrottledMessage);
        }
        if (attempt.turn) c.SetLocal(kLoginTurnKey, userId);
      }
    }
    return (*queued)(c);
  };
}

}  // namespace todo
