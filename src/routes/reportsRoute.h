#pragma once

#include "web/app.h"

namespace todo {

// The two report routes, open to every caller.
void SetupReportRoutes(web::App& app);

}  // namespace todo
