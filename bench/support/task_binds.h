// Connector/C bind buffers for a task row, shared by the benchmarks' bare
// reference loops so that each reference fetches and inserts exactly alike.
#pragma once

#include <mysql.h>

#include <string_view>

namespace todo::bench {

// Points `b` at `buffer`, read or written as `type`.
inline void bindTo(MYSQL_BIND& b, enum_field_types type, void* buffer) {
  b.buffer_type = type;
  b.buffer = buffer;
}

// Result binds for the row a point select on `to_dos` returns.
struct TaskRow {
  unsigned long long id = 0;
  char title[256];
  signed char completed = 0;
  MYSQL_TIME created{}, updated{};
  unsigned long titleLen = 0;
  MYSQL_BIND r[5]{};
  TaskRow() {
    bindTo(r[0], MYSQL_TYPE_LONGLONG, &id);
    r[0].is_unsigned = 1;
    bindTo(r[1], MYSQL_TYPE_STRING, title);
    r[1].buffer_length = sizeof title;
    r[1].length = &titleLen;
    bindTo(r[2], MYSQL_TYPE_TINY, &completed);
    bindTo(r[3], MYSQL_TYPE_DATETIME, &created);
    bindTo(r[4], MYSQL_TYPE_DATETIME, &updated);
  }
  TaskRow(const TaskRow&) = delete;  // the binds point into this object
  TaskRow& operator=(const TaskRow&) = delete;
};

// Stores and fetches the result of an executed point select into `row`;
// returns the row count and sets `ok` to whether every call succeeded.
inline int fetchTask(MYSQL_STMT* s, TaskRow& row, bool& ok) {
  int rows = 0;
  ok = mysql_stmt_store_result(s) == 0 && mysql_stmt_bind_result(s, row.r) == 0;
  while (ok) {
    int f = mysql_stmt_fetch(s);
    if (f == MYSQL_NO_DATA) break;
    if (f != 0 && f != MYSQL_DATA_TRUNCATED) ok = false;
    ++rows;
  }
  return rows;
}

// Parameter binds for the task insert's four values (title, completed,
// created_at, updated_at); `title` must outlive the binds.
struct InsertValues {
  signed char completed = 0;
  MYSQL_TIME now{};
  unsigned long len = 0;
  MYSQL_BIND p[4]{};
  explicit InsertValues(std::string_view title) : len(title.size()) {
    now.year = 2026;
    now.month = 12;
    now.day = 15;
    now.hour = 12;
    now.second_part = 123000;
    now.time_type = MYSQL_TIMESTAMP_DATETIME;
    bindTo(p[0], MYSQL_TYPE_STRING, const_cast<char*>(title.data()));
    p[0].buffer_length = len;
    p[0].length = &len;
    bindTo(p[1], MYSQL_TYPE_TINY, &completed);
    bindTo(p[2], MYSQL_TYPE_DATETIME, &now);
    bindTo(p[3], MYSQL_TYPE_DATETIME, &now);
  }
  InsertValues(const InsertValues&) = delete;
  InsertValues& operator=(const InsertValues&) = delete;
};

}  // namespace todo::bench
