// The bound values of a statement's execution and the output buffers of its
// result columns: the binary protocol's MYSQL_BIND arrays, kept apart from
// the connection that hands them to the client library.
#pragma once

#include <mysql.h>

#include <span>
#include <string>
#include <vector>

#include "sql/connection.h"

namespace todo::sql {

// The bound values of one execution and the buffers they point into; the
// buffers live as long as this object, which must outlive the execution.
class ParamBinds {
 public:
  explicit ParamBinds(std::span<const Param> params)
      : binds_(params.size()),
        ints_(params.size()),
        bools_(params.size()),
        times_(params.size()),
        lengths_(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) bind(i, params[i]);
  }
  size_t size() const { return binds_.size(); }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  void bind(size_t i, const Param& p);

  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<char> bools_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lengths_;
};

// Per-column output buffers for the binary protocol.
struct ColumnBuffer {
  enum_field_types type;
  bool isUnsigned = false;
  int64_t integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// Output buffers for the columns of a stored result, bound to the statement,
// and the conversion of the fetched row into Values.
class ColumnBinds {
 public:
  // `textBuffer`: the size of each text column's buffer when the result's
  // longest values are not known (rows read as they arrive).
  ColumnBinds(MYSQL_FIELD* fields, unsigned count, unsigned long textBuffer)
      : buf_(count), out_(count) {
    for (unsigned i = 0; i < count; ++i) bind(i, fields[i], textBuffer);
  }
  MYSQL_BIND* data() { return out_.data(); }

  // The current row, into `values` (whose texts keep their capacity from
  // row to row). A text longer than its buffer (the stored maximum length
  // was not known) is fetched whole; false when that fails.
  bool read(MYSQL_STMT* s, std::vector<Value>& values);

 private:
  void bind(unsigned i, const MYSQL_FIELD& field, unsigned long textBuffer);

  std::vector<ColumnBuffer> buf_;
  std::vector<MYSQL_BIND> out_;
};

}  // namespace todo::sql
