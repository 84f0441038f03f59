#include "database/database.h"

namespace todo {

Status Database::MigrateSchema(std::source_location) { return Status::Failure("not yet"); }

}  // namespace todo
