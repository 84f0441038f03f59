/*
 * Answers the task requests: each handler reads its input, makes its store calls through DBConn
 * and writes one answer. For a caller that is not an administrator the owner's id is part of the
 * store statement, in the look-up and again in the write, so ownership is decided by the database
 * and not by comparing fields here. A missing row arrives in two forms: findTask gives an empty
 * optional, while firstTask gives a NotFound status, and each handler tests for the form it gets
 * before answering 404.
 */
#include "controllers/task_controller.h"

#include "api/answer.h"
#include "controllers/list_answer.h"
#include "controllers/page_query.h"
#include "controllers/path_id.h"
#include "controllers/update_requests.h"
#include "database/database.h"
#include "models/todo.h"

namespace todo {
namespace {

// The task with id `key` as the caller may see it.
Result<std::optional<ToDo>> findTask(const Caller& caller, int64_t key) {
  if (caller.administrator) return DBConn->FindByKey<ToDo>(key);
  return DBConn->FindOwned<ToDo>(key, caller.id);
}

// The same, none being the not-found failure.
Result<ToDo> firstTask(const Caller& caller, int64_t key) {
  if (caller.administrator) return DBConn->FirstByKey<ToDo>(key);
  Result<std::optional<ToDo>> owned = DBConn->FindOwned<ToDo>(key, caller.id);
  if (!owned.ok()) return owned.status();
  if (!owned->has_value()) return Status::NotFound();
  return std::move(**owned);
}

}  // namespace

web::HandlerResult GetToDos(web::Context& c, const Caller& caller) {
  Result<std::optional<PageQuery>> page = parsePageQuery(c.Query(), PageOf::kTasks);
  if (!page.ok()) return Fail(c, 400, page.status().message());
  ListQuery query;
  // Set whether or not a page was asked for; nothing in the query string can widen the list beyond
  // the caller's own tasks.
  if (!caller.administrator) query.owner = caller.id;
  // A page has a limit even when the request named only after or completed: it is then the default
  // of 1000.
  if (*page) {
    query.limit = (*page)->limit;
    query.after = (*page)->after;
    query.completed = (*page)->completed;
  }
  return answerList<ToDo>(c, "Tasks Fetched Successfully", query, kTaskListPath);
}

web::HandlerResult CreateToDos(web::Context& c, const Caller& caller) {
  ToDo task;
  if (!decodeRequestBody(c, task).ok()) return Fail(c, 500, "Missing Parameters");
  // Lengths are counted in bytes of the UTF-8 text, not in characters.
  if (task.Title.empty()) return Fail(c, 400, "Title is required");
  if (task.Title.size() < 3) return Fail(c, 400, "Title must be at least 3 characters long");
  // The owner goes beside the record, as a value of the statement, because it is not among the
  // record's fields.
  Status inserted =
      caller.owning ? DBConn->InsertOwned(task, caller.id) : DBConn->InsertRecord(task);
  // "Wrong" with a capital W (here and in GetToDoById) is the service's exact text.
  if (!inserted.ok()) return Fail(c, 500, "Something went Wrong");
  // Built after the insert, since that is what fills in the task's new id and its empty
  // timestamps.
  JsonObject body = Envelope(1, "Task Created Successfully");
  body.setRecord("data", task);
  return JSON(c, 200, body);
}

web::HandlerResult GetToDoById(web::Context& c, const Caller& caller) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  // The capital W is the service's exact text, unlike the other handlers'.
  if (!key) return Fail(c, 500, "Something went Wrong");
  Result<std::optional<ToDo>> task = findTask(caller, *key);
  if (!task.ok()) return Fail(c, 500, "Something went Wrong");
  // A missing task is not an all-zero task.
  if (!task->has_value()) return Fail(c, 404, "Task not found");
  JsonObject body = Envelope(1, "Task Fetched Successfully");
  body.setRecord("data", **task);
  return JSON(c, 200, body);
}

web::HandlerResult UpdateToDoById(web::Context& c, const Caller& caller) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  if (!key) return Fail(c, 500, "Something went wrong");
  // The look-up comes before the body is decoded, so a missing task answers 404 even when the body
  // is unreadable too.
  Result<std::optional<ToDo>> found = findTask(caller, *key);
  if (!found.ok()) return Fail(c, 500, "Something went wrong");
  if (!found->has_value()) return Fail(c, 404, "Task not found");
  ToDo& task = **found;
  UpdateToDo update;
  if (!decodeRequestBody(c, update).ok()) return Fail(c, 500, "Missing Parameters");
  task.Title = update.Title;
  task.Completed = update.Completed;
  Status saved =
      caller.administrator ? DBConn->SaveRecord(task) : DBConn->SaveOwned(task, caller.id);
  // A refused save must not be reported as an update.
  if (!saved.ok()) return Fail(c, 500, "Something went wrong");
  JsonObject body = Envelope(1, "Task Updated Successfully");
  body.setRecord("data", task);
  return JSON(c, 200, body);
}

web::HandlerResult DeleteToDoById(web::Context& c, const Caller& caller) {
  std::optional<int64_t> key = parsePathId(c.Params("id"));
  if (!key) return Fail(c, 500, "Something went wrong");
  Result<ToDo> task = firstTask(caller, *key);
  // Must stay ahead of the ok() test: here a missing row is a failed Result, and the general test
  // would turn it into a 500.
  if (task.status().isNotFound()) return Fail(c, 404, "Task not found");
  if (!task.ok()) return Fail(c, 500, "Something went wrong");
  // The owner is a condition of the delete as well, so the earlier look-up is not what the
  // ownership rule rests on.
  Status deleted =
      caller.administrator ? DBConn->DeleteRecord(*task) : DBConn->DeleteOwned(*task, caller.id);
  if (!deleted.ok()) return Fail(c, 500, "Something went wrong");
  return JSON(c, 200, Envelope(1, "Task deleted successfully"));
}

}  // namespace todo
