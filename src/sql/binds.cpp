/*
 * Converts between the program's values and the client library's MYSQL_BIND arrays. On the way in,
 * each Param becomes one bind entry pointing at storage held beside it or, for a text, at the
 * caller's bytes. On the way out, each column is bound once to a wide buffer chosen by its type,
 * and after each fetch read() turns those buffers into Values. Binding and reading choose by the
 * same type tests, so a type moved to another branch in one must move in the other too.
 */
#include "sql/binds.h"

#include <algorithm>

namespace todo::sql {
namespace {

bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// MYSQL_TYPE_TIME is absent, so such a column takes the text branch.
bool isDateTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

}  // namespace

void ParamBinds::bind(size_t i, const Param& p) {
  MYSQL_BIND& b = binds_[i];
  if (std::holds_alternative<std::monostate>(p)) {
    b.buffer_type = MYSQL_TYPE_NULL;
  } else if (const int64_t* v = std::get_if<int64_t>(&p)) {
    ints_[i] = *v;
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    // The vectors get their full size in the constructor and must not grow afterwards, or the
    // addresses stored here would dangle.
    b.buffer = &ints_[i];
  } else if (const uint64_t* u = std::get_if<uint64_t>(&p)) {
    ints_[i] = static_cast<long long>(*u);
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &ints_[i];
    // The slot is signed, so 18446744073709551615 is held as -1; this flag makes the same bits
    // count as unsigned.
    b.is_unsigned = 1;
  } else if (const bool* f = std::get_if<bool>(&p)) {
    bools_[i] = *f ? 1 : 0;
    b.buffer_type = MYSQL_TYPE_TINY;
    b.buffer = &bools_[i];
  } else if (const std::string_view* t = std::get_if<std::string_view>(&p)) {
    lengths_[i] = t->size();
    b.buffer_type = MYSQL_TYPE_STRING;
    // The bind's buffer pointer is not const, but a parameter's buffer is only read.
    b.buffer = const_cast<char*>(t->data());
    b.buffer_length = t->size();
    b.length = &lengths_[i];
  } else {
    const DateTime& d = std::get<DateTime>(p);
    MYSQL_TIME& mt = times_[i];
    mt.year = static_cast<unsigned>(d.year);
    mt.month = static_cast<unsigned>(d.month);
    mt.day = static_cast<unsigned>(d.day);
    mt.hour = static_cast<unsigned>(d.hour);
    mt.minute = static_cast<unsigned>(d.minute);
    mt.second = static_cast<unsigned>(d.second);
    mt.second_part = d.micros;
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
    b.buffer_type = MYSQL_TYPE_DATETIME;
    b.buffer = &mt;
  }
}

bool ColumnBinds::read(MYSQL_STMT* s, std::vector<Value>& values) {
  values.resize(buf_.size());
  for (unsigned i = 0; i < buf_.size(); ++i) {
    ColumnBuffer& c = buf_[i];
    Value& v = values[i];
    // Values are reused from row to row and only the kind is reset: the other fields may still
    // hold an earlier row's data, so callers must check the kind first.
    v.kind = Value::Kind::kNull;
    if (c.isNull) continue;
    if (isIntegerType(c.type)) {
      if (c.isUnsigned) {
        v.kind = Value::Kind::kUInt;
        v.u = static_cast<uint64_t>(c.integer);
      } else {
        v.kind = Value::Kind::kInt;
        v.i = c.integer;
      }
    } else if (isDateTimeType(c.type)) {
      v.kind = Value::Kind::kDateTime;
      v.dateTime = DateTime{static_cast<int>(c.time.year),
                            static_cast<int>(c.time.month),
                            static_cast<int>(c.time.day),
                            static_cast<int>(c.time.hour),
                            static_cast<int>(c.time.minute),
                            static_cast<int>(c.time.second),
                            static_cast<uint32_t>(c.time.second_part)};
    } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
      v.kind = Value::Kind::kDouble;
      v.d = c.real;
    } else {
      v.kind = Value::Kind::kText;
      // The length is that of the whole value, even when the fetch cut it: 1000 bytes in a
      // 256-byte buffer give 1000 here, and the column is fetched again from offset 0.
      if (c.length > c.text.size()) {
        v.text.resize(c.length);
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = v.text.data();
        one.buffer_length = v.text.size();
        if (mysql_stmt_fetch_column(s, &one, i, 0)) return false;
      } else {
        v.text.assign(c.text.data(), c.length);
      }
    }
  }
  return true;
}

void ColumnBinds::bind(unsigned i, const MYSQL_FIELD& field, unsigned long textBuffer) {
  ColumnBuffer& c = buf_[i];
  MYSQL_BIND& b = out_[i];
  c.type = field.type;
  b.is_null = &c.isNull;
  b.error = &c.error;
  b.length = &c.length;
  if (isIntegerType(c.type)) {
    c.isUnsigned = (field.flags & UNSIGNED_FLAG) != 0;
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &c.integer;
    b.is_unsigned = c.isUnsigned ? 1 : 0;
  } else if (isDateTimeType(c.type)) {
    b.buffer_type = MYSQL_TYPE_DATETIME;
    b.buffer = &c.time;
  } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
    b.buffer_type = MYSQL_TYPE_DOUBLE;
    b.buffer = &c.real;
  } else {
    // The maximum length is 0 unless the result was stored with its maximum updated; then
    // textBuffer decides. With 40 and 1 the buffer gets 40 bytes, with 0 and 256 it gets 256.
    c.text.resize(std::max<unsigned long>(field.max_length, textBuffer));
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = c.text.data();
    b.buffer_length = c.text.size();
  }
}

}  // namespace todo::sql
