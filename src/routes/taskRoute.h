#pragma once

#include "web/app.h"

namespace todo {

// The task routes, all behind the token guard.
void SetupTaskRoutes(web::App& app);

}  // namespace todo
