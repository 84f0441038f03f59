// Task handlers: list, create, fetch, update and delete ToDo records.
// All of them call the store and so run off the I/O threads.
#pragma once

#include "web/context.h"

namespace todo {

web::HandlerResult GetToDos(web::Context& c);
web::HandlerResult CreateToDos(web::Context& c);
web::HandlerResult GetToDoById(web::Context& c);
web::HandlerResult UpdateToDoById(web::Context& c);
web::HandlerResult DeleteToDoById(web::Context& c);

}  // namespace todo
