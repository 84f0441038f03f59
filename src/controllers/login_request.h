// LoginRequest: the body of a log-in.
#pragma once

#include <array>
#include <string>

#include "models/field.h"

namespace todo {

struct LoginRequest {
  std::string Email;
  std::string Password;

  static constexpr std::array<Field<LoginRequest>, 2> kFields{{
      {"Email", "email", "", "", false, &LoginRequest::Email},
      {"Password", "password", "", "", false, &LoginRequest::Password},
  }};
};

}  // namespace todo
