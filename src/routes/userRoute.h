#pragma once

#include "web/app.h"

namespace todo {

// Registration and log-in are open; the other user routes sit behind the
// token guard. The open two are registered first so that they are reached
// before the group's guard.
void SetupUserRoutes(web::App& app);

}  // namespace todo
