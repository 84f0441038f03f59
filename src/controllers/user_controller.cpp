#include "controllers/user_controller.h"

#include "auth/login_throttle.h"
#include "auth/password.h"
#include "auth/token.h"
#include "codec/answer.h"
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

// Where the look-up leaves the account's id for the hashing step, and
// whether the attempt holds the turn of an account past its threshold.
constexpr std::string_view kLoginUserKey = "loginUserID";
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
  Result<std::string> hashed = HashPassword(user.Password);
  if (!hashed.ok()) return Fail(c, 500, "Error hashing password");
  user.Password = std::move(hashed).value();
  // "Wrong" with a capital W is the service's exact text.
  if (!DBConn->InsertRecord(user).ok()) return Fail(c, 500, "Something went Wrong");
  JsonObject body = Envelope(1, "User Created Successfully");
  body.setRecord("data", user);
  return JSON(c, 200, body);
}

web::HandlerResult GetAllUsers(web::Context& c) {
  Result<std::vector<User>> users = DBConn->ListRecords<User>();
  // A failed read must not pass for an empty or zeroed list.
  if (!users.ok()) return Fail(c, 500, "Something went wrong");
  JsonObject body = Envelope(1, "Users Fetched Successfully");
  body.setList("data", *users);
  return JSON(c, 200, body);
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

web::HandlerResult LoginLookup(web::Context& c, LoginThrottle& throttle) {
  LoginRequest login;
  if (!decodeLogin(c, login)) return web::Done();
  Result<User> found = DBConn->FirstByEmail(login.Email);
  if (found.status().isNotFound()) return Fail(c, 404, "User of this email does not exist");
  if (!found.ok()) return Fail(c, 500, "DB Error");
  LoginThrottle::Attempt attempt = throttle.claimAttempt(found->ID);
  if (attempt.wait > 0) {
    throttle.rememberEmail(login.Email, found->ID);
    return tooMany(c, attempt.wait, kAccountThrottledMessage);
  }
  c.SetLocal(kLoginUserKey, found->ID);
  if (attempt.turn) c.SetLocal(kLoginTurnKey, 1);
  return c.Next();
}

web::HandlerResult LoginVerify(web::Context& c, LoginThrottle& throttle) {
  LoginRequest login;
  if (!decodeLogin(c, login)) return web::Done();
  std::optional<int64_t> id = c.GetLocal(kLoginUserKey);
  if (!id) return Fail(c, 500, "DB Error");
  // Attempts that queued together below the threshold: the ones behind
  // the failure that reached it are refused here, before their hash.
  if (!c.GetLocal(kLoginTurnKey)) {
    if (int64_t wait = throttle.accountWait(*id)) {
      return tooMany(c, wait, kAccountThrottledMessage);
    }
  }
  // Read again by its id on this thread: the look-up's record stayed with
  // the store thread that made it.
  Result<std::optional<User>> found = DBConn->FindByKey<User>(*id);
  if (!found.ok()) return Fail(c, 500, "DB Error");
  if (!found->has_value()) return Fail(c, 404, "User of this email does not exist");
  User& user = **found;
  if (!verifyPassword(user.Password, login.Password)) {
    throttle.recordFailure(user.ID);
    return Fail(c, 401, "Invalid username or password. Please try again");
  }
  throttle.recordSuccess(user.ID);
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

web::Handler LoginEarlyRefusal(LoginThrottle& throttle) {
  return [&throttle](web::Context& c) {
    // A log-in body is small: anything else is left to the worker, as is
    // every body that the worker would refuse.
    if (c.Body().size() > kEarlyBodyLimit || c.Has("Content-Encoding")) return c.Next();
    LoginRequest login;
    if (!decodeRequestBody(c, login).ok() || login.Email.empty() || login.Password.empty()) {
      return c.Next();
    }
    if (int64_t wait = throttle.emailWait(login.Email)) {
      return tooMany(c, wait, kAccountThrottledMessage);
    }
    return c.Next();
  };
}

web::Handler ClientBudget(LoginThrottle& throttle) {
  return [&throttle](web::Context& c) {
    const std::string client = web::clientAddress(c, throttle.options().trustedProxies);
    if (int64_t wait = throttle.takeClientRequest(client)) {
      return tooMany(c, wait, kClientThrottledMessage);
    }
    return c.Next();
  };
}

}  // namespace todo
