// Task handlers: list, create, fetch, update and delete ToDo records, for
// the caller of a guarded request (see callers.h). A caller that is not an
// administrator sees only the tasks it owns: another's task, or one without
// an owner, answers exactly as a task that does not exist. All of them call
// the store and so run off the I/O threads.
#pragma once

#include <string_view>

#include "controllers/callers.h"
#include "web/context.h"

namespace todo {

// The path the task list's next-page links name.
inline constexpr std::string_view kTaskListPath = "/api/todos/get-all";

// The whole list, or a page of it asked for in the query string (see
// page_query.h): 400 with the page's message when it cannot be read.
web::HandlerResult GetToDos(web::Context& c, const Caller& caller);
web::HandlerResult CreateToDos(web::Context& c, const Caller& caller);
web::HandlerResult GetToDoById(web::Context& c, const Caller& caller);
web::HandlerResult UpdateToDoById(web::Context& c, const Caller& caller);
web::HandlerResult DeleteToDoById(web::Context& c, const Caller& caller);

}  // namespace todo
