// The route table. Start-up, the tests, the fuzz target and the benchmarks
// all build their app with SetupRoutes, so none of them can drift from what
// the service serves.
#pragma once

#include <string_view>

#include "auth/login_throttle.h"
#include "controllers/callers.h"
#include "web/app.h"

namespace todo {

// The report routes' paths, for whoever counts the files they write.
inline constexpr std::string_view kExcelReportPath = "/api/report/generate-excel";
inline constexpr std::string_view kPdfReportPath = "/api/report/generate-pdf";

// The whole table: CORS in front of every path, the welcome text at "/"
// (GET and HEAD), then the task, user and report routes. `throttle` guards
// log-in and registration; `callers`, when given, holds the access rules
// and the accounts of callers (null: the open policy). Both must outlive
// the App.
void SetupRoutes(web::App& app, LoginThrottle& throttle, CallerCache* callers = nullptr);

// The task routes, all behind the token guard.
void SetupTaskRoutes(web::App& app, CallerCache* callers = nullptr);

// Registration and log-in are open; the other user routes sit behind the
// token guard. The open two are registered first so that they are reached
// before the group's guard. The log-in looks the account up on a store
// thread and hashes on a hashing one; with a client rate set, both open
// routes spend the client's budget first.
void SetupUserRoutes(web::App& app, LoginThrottle& throttle, CallerCache* callers = nullptr);

// The two report routes, open to every caller.
void SetupReportRoutes(web::App& app);

}  // namespace todo
