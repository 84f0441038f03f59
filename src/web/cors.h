// The CORS layer, registered as middleware on "/" so that it runs first.
//
// - No Origin: adds nothing, passes on.
// - OPTIONS with Origin but no Access-Control-Request-Method: adds "Origin"
//   to Vary and passes on (routing goes on as usual).
// - Preflight (OPTIONS with Origin and Access-Control-Request-Method):
//   answers 204 at once, before any later middleware such as the token guard.
// - Any other request with Origin: allows every origin, echoes the requested
//   headers, passes on; the later answer keeps these headers.
#pragma once

#include "web/context.h"

namespace todo::web {

// The CORS layer with default settings.
Handler Cors();

}  // namespace todo::web
