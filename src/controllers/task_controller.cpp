#include "controllers/task_controller.h"

#include "api/answer.h"
#include "controllers/list_answer.h"
#include "controllers/path_id.h"
#include "controllers/update_requests.h"
#include "database/database.h"
#include "models/todo.h"

namespace todo {

web::HandlerResult GetToDos(web::Context& c) {
  return answerList<ToDo>(c, "Tasks Fetched Successfully");
}

web::HandlerResult CreateToDos(web::Context& c) {
  ToDo task;
  if (!decodeRequestBody(c, task).ok()) return Fail(c, 500, "Missing Parameters");
  // Lengths are counted in bytes of the UTF-8 text, not in characters.
  if (task.Title.empty()) return Fail(c, 400, "Title is required");
  if (task.Title.size() < 3) return Fail(c, 400, "Title must be at least 3 characters long");
  // "Wrong" with a capital W (here and in GetToDoById) is the service's exact text.
  if (!DBConn->InsertRecord(task).ok()) return Fail(c, 500, "Something went Wrong");
  JsonObject body = Envelope(1, "Task Created Successfully");
  body.setRecord("data", task);
  return JSON(c, 200, body);
}

web::HandlerResult GetToDoById(web::Context& c) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  // The capital W is the service's exact text, unlike the other handlers'.
  if (!key) return Fail(c, 500, "Something went Wrong");
  Result<std::optional<ToDo>> task = DBConn->FindByKey<ToDo>(*key);
  if (!task.ok()) return Fail(c, 500, "Something went Wrong");
  // A missing task is not an all-zero task.
  if (!task->has_value()) return Fail(c, 404, "Task not found");
  JsonObject body = Envelope(1, "Task Fetched Successfully");
  body.setRecord("data", **task);
  return JSON(c, 200, body);
}

web::HandlerResult UpdateToDoById(web::Context& c) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  if (!key) return Fail(c, 500, "Something went wrong");
  Result<std::optional<ToDo>> found = DBConn->FindByKey<ToDo>(*key);
  if (!found.ok()) return Fail(c, 500, "Something went wrong");
  if (!found->has_value()) return Fail(c, 404, "Task not found");
  ToDo& task = **found;
  UpdateToDo update;
  if (!decodeRequestBody(c, update).ok()) return Fail(c, 500, "Missing Parameters");
  task.Title = update.Title;
  task.Completed = update.Completed;
  // A refused save must not be reported as an update.
  if (!DBConn->SaveRecord(task).ok()) return Fail(c, 500, "Something went wrong");
  JsonObject body = Envelope(1, "Task Updated Successfully");
  body.setRecord("data", task);
  return JSON(c, 200, body);
}

web::HandlerResult DeleteToDoById(web::Context& c) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  if (!key) return Fail(c, 500, "Something went wrong");
  Result<ToDo> task = DBConn->FirstByKey<ToDo>(*key);
  if (task.status().isNotFound()) return Fail(c, 404, "Task not found");
  if (!task.ok()) return Fail(c, 500, "Something went wrong");
  if (!DBConn->DeleteRecord(*task).ok()) return Fail(c, 500, "Something went wrong");
  return JSON(c, 200, Envelope(1, "Task deleted successfully"));
}

}  // namespace todo
