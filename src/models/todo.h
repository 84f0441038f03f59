// ToDo: a task, stored in table `to_dos`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/time.h"
#include "models/field.h"

namespace todo {

struct ToDo {
  uint64_t ID = 0;
  std::string Title;
  bool Completed = false;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view kName = "ToDo";
  static constexpr std::string_view kTable = "to_dos";
  // The user who owns the task, kept beside the fields and never part of the
  // task's JSON or of a body: only the access policy reads and writes it,
  // and the migration adds it (nullable, indexed) when that policy is on.
  static constexpr std::string_view kOwnerColumn = "owner_id";
  // The primary key's column definition; `id` is the first field.
  static constexpr std::array<Field<ToDo>, 5> kFields{{
      {"ID", "id", "id", "bigint unsigned AUTO_INCREMENT", false, &ToDo::ID},
      {"Title", "title", "title", "longtext", false, &ToDo::Title},
      {"Completed", "completed", "completed", "boolean", false, &ToDo::Completed},
      {"CreatedAt", "CreatedAt", "created_at", "datetime(3) NULL", false, &ToDo::CreatedAt},
      {"UpdatedAt", "UpdatedAt", "updated_at", "datetime(3) NULL", false, &ToDo::UpdatedAt},
  }};
};

}  // namespace todo
