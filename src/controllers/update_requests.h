// Bodies of update requests: the fields a client may change on a stored record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/time.h"
#include "models/field.h"

namespace todo {

// UpdateToDoById copies both values onto the stored task whether or not the client sent them, so
// the defaults here matter as much as the sent values.
struct UpdateToDo {
  std::string Title;
  bool Completed = false;

  static constexpr std::array<Field<UpdateToDo>, 2> kFields{{
      {"Title", "title", "", "", false, &UpdateToDo::Title},
      {"Completed", "completed", "", "", false, &UpdateToDo::Completed},
  }};
};

// There is no password field, so UpdateUserById leaves the stored password as it was read. The
// other values replace the stored ones as a whole.
struct UpdateUser {
  std::string FirstName;
  std::string LastName;
  int64_t RoleID = 0;
  std::string Email;
  std::string PhoneNumber;
  bool IsVerified = false;
  bool IsDeleted = false;
  std::string Token;
  int64_t OTPCode = 0;
  // A zero time is stored as the zero date.
  Time OTPExpiryTime;

  // The 10 must grow with the entries: more initializers than that do not compile.
  static constexpr std::array<Field<UpdateUser>, 10> kFields{{
      {"FirstName", "first_name", "", "", false, &UpdateUser::FirstName},
      {"LastName", "last_name", "", "", false, &UpdateUser::LastName},
      {"RoleID", "role_id", "", "", false, &UpdateUser::RoleID},
      {"Email", "email", "", "", false, &UpdateUser::Email},
      {"PhoneNumber", "phone_number", "", "", false, &UpdateUser::PhoneNumber},
      {"IsVerified", "is_verified", "", "", false, &UpdateUser::IsVerified},
      {"IsDeleted", "is_deleted", "", "", false, &UpdateUser::IsDeleted},
      {"Token", "token", "", "", false, &UpdateUser::Token},
      {"OTPCode", "otp_code", "", "", false, &UpdateUser::OTPCode},
      {"OTPExpiryTime", "otp_expiry_time", "", "", false, &UpdateUser::OTPExpiryTime},
  }};
};

}  // namespace todo
