// The route table. Start-up, the tests, the fuzz target and the benchmarks
// all build their app with SetupRoutes, so none of them can drift from what
// the service serves.
#pragma once

#include <string_view>

#include "web/app.h"

namespace todo {

// The report routes' paths, for whoever counts the files they write.
inline constexpr std::string_view kExcelReportPath = "/api/report/generate-excel";
inline constexpr std::string_view kPdfReportPath = "/api/report/generate-pdf";

// The whole table: CORS in front of every path, the welcome text at "/"
// (GET and HEAD), then the task, user and report routes.
void SetupRoutes(web::App& app);

// The task routes, all behind the token guard.
void SetupTaskRoutes(web::App& app);

// Registration and log-in are open; the other user routes sit behind the
// token guard. The open two are registered first so that they are reached
// before the group's guard.
void SetupUserRoutes(web::App& app);

// The two report routes, open to every caller.
void SetupReportRoutes(web::App& app);

}  // namespace todo
