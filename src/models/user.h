// User: an account, stored in table `users`. `password` and `token` are
// accepted from clients but never written back to them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/time.h"
#include "models/field.h"

namespace todo {

// Members and kFields go together: the record walkers see a member only through its row, so one
// without a row is neither decoded, stored nor encoded.
struct User {
  int64_t ID = 0;
  std::string FirstName;
  std::string LastName;
  int64_t RoleID = 0;
  std::string Email;
  std::string PhoneNumber;
  std::string Password;  // bcrypt hash once stored
  bool IsVerified = false;
  bool IsDeleted = false;
  std::string Token;  // SHA-256 hex digest of the last issued token
  // A number keeps no leading zeros: code 004217 is held as 4217.
  int64_t OTPCode = 0;
  Time OTPExpiryTime;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view kName = "User";
  static constexpr std::string_view kTable = "users";
  // The count must match the rows: an extra row does not compile until 14 is raised, while a
  // missing one would leave an empty row with a null member pointer. JSON keys match apart from
  // letter case, so FIRST_NAME fills FirstName but firstname does not, for want of the underscore.
  static constexpr std::array<Field<User>, 14> kFields{{
      {"ID", "id", "id", "bigint AUTO_INCREMENT", false, &User::ID},
      {"FirstName", "first_name", "first_name", "varchar(255)", false, &User::FirstName},
      {"LastName", "last_name", "last_name", "varchar(255)", false, &User::LastName},
      {"RoleID", "role_id", "role_id", "bigint", false, &User::RoleID},
      {"Email", "email", "email", "varchar(255)", false, &User::Email},
      {"PhoneNumber", "phone_number", "phone_number", "varchar(255)", false, &User::PhoneNumber},
      {"Password", "password", "password", "varchar(255)", true, &User::Password},
      {"IsVerified", "is_verified", "is_verified", "boolean DEFAULT false", false,
       &User::IsVerified},
      {"IsDeleted", "is_deleted", "is_deleted", "boolean DEFAULT false", false, &User::IsDeleted},
      {"Token", "token", "token", "longtext", true, &User::Token},
      {"OTPCode", "otp_code", "otp_code", "bigint", false, &User::OTPCode},
      {"OTPExpiryTime", "otp_expiry_time", "otp_expiry_time", "datetime(3) NULL", false,
       &User::OTPExpiryTime},
      {"CreatedAt", "created_at", "created_at", "datetime(3) NULL", false, &User::CreatedAt},
      {"UpdatedAt", "updated_at", "updated_at", "datetime(3) NULL", false, &User::UpdatedAt},
  }};
};

}  // namespace todo
