// Who may do what on the task and user routes: the access policy in force
// and the roles whose users act on everything. Read once at start-up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace todo {

enum class AccessPolicy : uint8_t {
  kOpen,   // every caller with a token sees and changes every task and user
  kOwner,  // a caller sees its own tasks and account; administrators all
};

struct AccessRules {
  AccessPolicy policy = AccessPolicy::kOpen;
  // The role_id values of administrators; none unless the operator names some.
  std::vector<int64_t> adminRoleIds;

  bool ownersOnly() const { return policy == AccessPolicy::kOwner; }
  bool isAdministrator(int64_t roleId) const {
    return std::find(adminRoleIds.begin(), adminRoleIds.end(), roleId) != adminRoleIds.end();
  }
};

// The guard family's answer to a valid token whose user no longer exists.
inline constexpr std::string_view kUserGoneMessage = "Unauthorized: User no longer exists";

}  // namespace todo
