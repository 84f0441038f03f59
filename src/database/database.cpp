/*
 * Stores and reads records through SQL statements generated from each record type's field table.
 * Texts builds the statements once per type, bindFields supplies the values in the matching order,
 * the pool runs them, and readRow turns result rows back into records by column name. The order of
 * the placeholders and the order of binding are one contract: the fields without the id, then the
 * owner, then the id, then extras. Public methods create a Trace when they start, and logged()
 * uses it to report failures and slow statements on the way out.
 */
#include "database/database.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "common/text.h"

namespace todo {

namespace {

// Does not double a backtick inside the name, so it is for names fixed in the record types, not
// for text from a request.
std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// The statement texts of one record kind, built once from its field table.
template <class R>
struct Texts {
  std::string table;      // `to_dos`
  std::string selectAll;  // SELECT * FROM `to_dos`
  std::string find;       // ... WHERE `to_dos`.`id` = ?
  std::string first;      // ... ORDER BY `to_dos`.`id` LIMIT ?
  std::string insert;     // without `id`
  std::string insertWithId;
  std::string update;
  std::string upsert;
  std::string remove;
  std::string removeAll;  // the delete without its condition, as refused
  // The same statements limited to one owner's rows (records with an owner
  // column): the owner's value is bound before the id's.
  std::string findOwned;
  std::string insertOwned;
  std::string insertOwnedWithId;
  std::string updateOwned;
  std::string upsertOwned;
  std::string removeOwned;
  // The indexes of the secret fields among the values bindFields gives
  // (every field but the id, in order, then the id and what follows).
  std::vector<size_t> secret;

  // For a table t with the fields id, title and done, insertWithId becomes INSERT INTO `t`
  // (`title`,`done`,`id`) VALUES (?,?,?). The id is skipped in the loop and appended last, so that
  // the same list of values also fits the update, where the id fills the condition.
  Texts() {
    table = quoted(R::kTable);
    std::string key = table + ".`id`";
    selectAll = "SELECT * FROM " + table;
    find = selectAll + " WHERE " + key + " = ?";
    first = find + " ORDER BY " + key + " LIMIT ?";
    removeAll = "DELETE FROM " + table;
    remove = removeAll + " WHERE " + key + " = ?";

    std::string cols, marks, sets, refresh;
    size_t bound = 0;  // the value's index among those bound
    for (const auto& f : R::kFields) {
      if (f.column == "id") continue;
      // Fields never written to clients (a password hash, a token digest)
      // are not written to the log either.
      if (f.inputOnly) secret.push_back(bound);
      // Counts the fields other than the id only. The owner and the id are bound after them, so
      // these indexes hold for all the insert, update and upsert forms.
      ++bound;
      if (!cols.empty()) {
        cols += ',';
        marks += ',';
        sets += ',';
      }
      cols += quoted(f.column);
      marks += '?';
      sets += quoted(f.column) + "=?";
      // On a key collision the stored created_at must survive, so it is not refreshed. updated_at
      // is left out because the upsert sets it separately, from a value of its own.
      if (f.column != "created_at" && f.column != "updated_at") {
        refresh += "," + quoted(f.column) + "=VALUES(" + quoted(f.column) + ")";
      }
    }
    insert = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
    insertWithId = "INSERT INTO " + table + " (" + cols + ",`id`) VALUES (" + marks + ",?)";
    update = "UPDATE " + table + " SET " + sets + " WHERE `id` = ?";
    // The placeholder for `updated_at` stands after those of the VALUES list, so its value is
    // bound last, behind the id.
    upsert = insertWithId + " ON DUPLICATE KEY UPDATE `updated_at`=?" + refresh;
    if constexpr (Owned<R>) {
      const std::string owner = quoted(R::kOwnerColumn);
      findOwned = selectAll + " WHERE " + table + "." + owner + " = ? AND " + key + " = ?";
      insertOwned =
          "INSERT INTO " + table + " (" + cols + "," + owner + ") VALUES (" + marks + ",?)";
      insertOwnedWithId =
          "INSERT INTO " + table + " (" + cols + "," + owner + ",`id`) VALUES (" + marks + ",?,?)";
      updateOwned = "UPDATE " + table + " SET " + sets + " WHERE " + owner + " = ? AND `id` = ?";
      // A row that another owner holds under the id keeps every value.
      const std::string mine = "IF(" + owner + "<=>VALUES(" + owner + "),";
      std::string guarded;
      for (const auto& f : R::kFields) {
        if (f.column == "id" || f.column == "created_at" || f.column == "updated_at") continue;
        const std::string c = quoted(f.column);
        // Yields, for a column title, `title`=IF(owner<=>VALUES(owner),VALUES(`title`),`title`).
        // The comparison <=> is null-safe: a stored row without an owner does not match the
        // caller's and keeps its values too. The owner column itself is not assigned, so the
        // condition gives the same result for each column.
        guarded += "," + c + "=" + mine + "VALUES(" + c + ")," + c + ")";
      }
      upsertOwned = insertOwnedWithId + " ON DUPLICATE KEY UPDATE `updated_at`=" + mine +
                    "?,`updated_at`)" + guarded;
      removeOwned = removeAll + " WHERE " + owner + " = ? AND " + key + " = ?";
    }
  }
};

template <class R>
const Texts<R>& texts() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned reference stays valid for the callers that hold on to it.
  static const Texts<R> t;
  return t;
}

// The list statement for `query`, its values appended to `params`.
template <class R>
std::string listText(const ListQuery& query, std::vector<sql::Param>& params) {
  // A query with owner 7, after 120 and limit 50 gives WHERE owner = ? AND id > ? ORDER BY id
  // LIMIT ? with the values 7, 120, 50 (names shortened). Values are appended in the order in
  // which their placeholders appear, so a new condition has to go in through add and before the
  // limit.
  const Texts<R>& t = texts<R>();
  const std::string key = t.table + ".`id`";
  std::string conditions;
  auto add = [&](std::string condition, sql::Param value) {
    conditions += conditions.empty() ? " WHERE " : " AND ";
    conditions += condition;
    params.push_back(value);
  };
  // Compiled only for records with an owner column; for the other kinds query.owner has no effect.
  if constexpr (Owned<R>) {
    if (query.owner) add(t.table + "." + quoted(R::kOwnerColumn) + " = ?", *query.owner);
  }
  if (query.id) add(key + " = ?", *query.id);
  if (query.after) {
    std::visit([&](auto after) { add(key + " > ?", after); }, *query.after);
  }
  if constexpr (requires(R r) { r.Completed; }) {
    if (query.completed) add(t.table + ".`completed` = ?", *query.completed);
  }
  std::string text = t.selectAll + conditions;
  // Pages need the id order: without it "the last id" of one page would say nothing about which
  // rows the next one still owes. The whole list is left in the order the server returns.
  if (query.after || query.limit) text += " ORDER BY " + key;
  if (query.limit) {
    text += " LIMIT ?";
    params.emplace_back(static_cast<int64_t>(*query.limit));
  }
  return text;
}

template <class R>
const Field<R>& idField() {
  for (const auto& f : R::kFields) {
    if (f.column == "id") return f;
  }
  // Reached only by a record type without an id column. Such a type would have its first field
  // treated as the key, so a stored type has to list "id".
  return R::kFields[0];
}

template <class R>
uint64_t idOf(const R& rec) {
  // Zero means "no id yet" to the callers. A negative id wraps around, -1 to 18446744073709551615,
  // and therefore still counts as an id.
  return visitField(idField<R>(), rec, [](const auto& v) -> uint64_t {
    if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) {
      return static_cast<uint64_t>(v);
    } else {
      return 0;
    }
  });
}

// Whether the record's id is above the largest integer every JSON reader
// holds exactly (a negative id is not).
template <class R>
bool idBeyondJson(const R& rec) {
  return visitField(idField<R>(), rec, [](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Compares by mathematical value, so -1 is not above the limit; going through idOf would
      // make it a huge number and refuse it.
      return std::cmp_greater(v, kMaxJsonExactId);
    } else {
      return false;
    }
  });
}

template <class R>
void setId(R& rec, uint64_t id) {
  visitField(idField<R>(), rec, [id](auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_integral_v<T>) v = static_cast<T>(id);
  });
}

template <class R>
Time* timeColumn(R& rec, std::string_view column) {
  for (const auto& f : R::kFields) {
    if (f.column != column) continue;
    // Gives a pointer only when the named field really is a Time. For a type without such a column
    // the result is null, and callers then leave the record as it is.
    if (auto* p = std::get_if<Time R::*>(&f.ptr)) return &(rec.**p);
  }
  return nullptr;
}

// Years the DATETIME type can hold; the zero date stands for the zero time.
Status checkTimes(std::span<const sql::Param> params) {
  for (const sql::Param& p : params) {
    const sql::DateTime* d = std::get_if<sql::DateTime>(&p);
    if (d == nullptr || (d->isZeroDate() && d->hour == 0 && d->minute == 0 && d->second == 0)) {
      continue;
    }
    // Checked before the value is sent: year 10000 is refused here with a readable reason. The
    // zero date at midnight was let through above because it is how a zero Time is stored.
    if (d->year < 1 || d->year > 9999) {
      return Status::Failure("time year " + std::to_string(d->year) +
                             " is outside the range 1 to 9999");
    }
  }
  return Status::Ok();
}

std::string scanError(size_t index, std::string_view column, std::string_view why) {
  return "sql: Scan error on column index " + std::to_string(index) + ", name \"" +
         std::string(column) + "\": " + std::string(why);
}

// For each field of R, the index of its column in `columns`, or -1.
template <class R>
std::array<int, std::tuple_size_v<decltype(R::kFields)>> columnIndexes(
    std::span<const std::string> columns) {
  std::array<int, std::tuple_size_v<decltype(R::kFields)>> out;
  // Statements select *, so the order of columns is the table's and not the field table's.
  // Matching by name lets a table have additional columns or another order; if a name occurs
  // twice, the first one counts.
  for (size_t f = 0; f < out.size(); ++f) {
    out[f] = -1;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == R::kFields[f].column) {
        out[f] = static_cast<int>(i);
        break;
      }
    }
  }
  return out;
}

// The one row a lookup that must find one found.
template <class R>
Result<R> theRow(Result<std::optional<R>> found) {
  if (!found.ok()) return found.status();
  // Relies on the look-up having run with notFoundIsFailure set: only then does a successful
  // result hold a record. With an empty one this would dereference nothing.
  return std::move(**found);
}

// Reading one column's value into a field of each kind: empty when it
// could be read, else why it could not.
std::string readTimeValue(const sql::Value& v, const sql::Dsn& dsn, Time& m) {
  using K = sql::Value::Kind;
  // Reset first, so NULL, the zero date and the failures below all leave the zero time and not
  // what the field held before.
  m = Time{};
  if (v.kind == K::kNull) return {};
  if (!dsn.parseTime) return "cannot read a date-time value as a time while parseTime is off";
  if (v.kind != K::kDateTime) return "cannot read a value that is not a date-time as a time";
  if (!v.dateTime.isZeroDate()) {
    const sql::DateTime& d = v.dateTime;
    // The stored value is a wall-clock time without a zone and is read in the DSN's zone, the one
    // timeParam writes in. Microseconds become nanoseconds: 250000 turns into 250000000.
    m = dsn.loc.fromWallClock(CivilTime{d.year, d.month, d.day, d.hour, d.minute, d.second,
                                        static_cast<int32_t>(d.micros * 1000)});
  }
  return {};
}

std::string readTextValue(const sql::Value& v, std::string& m) {
  using K = sql::Value::Kind;
  // Numbers are accepted and written out in decimal, so a text field can sit on a numeric column.
  // NULL reads as the empty text and cannot be told from it afterwards.
  if (v.kind == K::kText) {
    m = v.text;
  } else if (v.kind == K::kInt) {
    m = std::to_string(v.i);
  } else if (v.kind == K::kUInt) {
    m = std::to_string(v.u);
  } else if (v.kind == K::kNull) {
    m.clear();
  } else {
    return "cannot read this value as text";
  }
  return {};
}

// Integers and booleans.
template <class T>
std::string readNumberValue(const sql::Value& v, T& m) {
  using K = sql::Value::Kind;
  switch (v.kind) {
    case K::kNull:
      m = T{};
      return {};
    case K::kInt:
      m = static_cast<T>(v.i);
      return {};
    case K::kUInt:
      m = static_cast<T>(v.u);
      return {};
    case K::kText:
      // Signed is tried first because it covers negative numbers; the unsigned attempt is for
      // texts above 9223372036854775807, which no signed 64-bit integer holds. For a boolean field
      // the cast makes a non-zero number true.
      if (auto n = parseWholeNumber<int64_t>(v.text)) {
        m = static_cast<T>(*n);
      } else if (auto u = parseWholeNumber<uint64_t>(v.text)) {
        m = static_cast<T>(*u);
      } else {
        return "cannot read \"" + v.text + "\" as a number";
      }
      return {};
    default:
      return "cannot read this value as a number";
  }
}

}  // namespace

// dsn_ has to be copied before the argument is moved into pool_. Members are initialised in the
// order the class declares them, not in the order written here, so dsn_ must stay declared ahead
// of pool_.
Database::Database(sql::Dsn dsn, LogSink sink)
    : dsn_(dsn), pool_(std::move(dsn)), sink_(std::move(sink)) {}

Result<std::unique_ptr<Database>> Database::Open(std::string_view dsnText, LogSink sink,
                                                 std::source_location where) {
  auto parsed = sql::parseDsn(dsnText);
  if (!parsed.ok()) {
    sink(statementlog::openFailureEntry(where, parsed.status().message()));
    return parsed.status();
  }
  // The sink is copied and not moved, because the failure path below still writes to it.
  auto db = std::make_unique<Database>(std::move(parsed).value(), sink);
  std::string version;
  Status st = db->pool_.run(
      [&](sql::Connection& c) {
        sql::ResultSet rs;
        // Asking for the version makes Open use a connection, so an unreachable server fails here
        // and not at the first request. The result set is local to the callback, which gives a
        // repeated run a fresh one.
        Status s = c.query("SELECT VERSION()", &rs);
        if (!s.ok()) return s;
        if (!rs.rows.empty() && !rs.rows[0].empty()) version = rs.rows[0][0].text;
        return c.ping();
      },
      sql::Retry::kIfLost);
  if (!st.ok()) {
    sink(statementlog::openFailureEntry(where, st.message()));
    return st;
  }
  bool mariadb = version.find("MariaDB") != std::string::npos;
  db->version_ = version;
  // A version text starting with "5." counts as having fractional seconds only if it starts with
  // "5.6." or "5.7." or names MariaDB. Other texts count as having them, the empty one included.
  db->fractionalSeconds_ = mariadb || !version.starts_with("5.") || version.starts_with("5.6.") ||
                           version.starts_with("5.7.");
  // Only MariaDB servers prepare and execute in one round trip.
  db->pool_.setDirectExecution(mariadb);
  return db;
}

Status Database::logged(const Trace& trace, Status st, std::optional<int64_t> rows,
                        std::string_view statement, std::span<const sql::Param> params,
                        std::span<const size_t> secret) {
  // Measured from the creation of the Trace, so waiting for a connection and repeated attempts
  // count towards the slow threshold. The status is handed back so that callers can log and return
  // in one step; a fast success leaves no entry.
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trace.start)
          .count();
  if (!st.ok()) {
    sink_(statementlog::failureEntry(trace.where, st.message(), ms, rows,
                                     {statement, params, secret}));
  } else if (ms > statementlog::kSlowThresholdMs) {
    sink_(statementlog::slowEntry(trace.where, ms, rows, {statement, params, secret}));
  }
  return st;
}

Status Database::write(std::string_view text, std::span<const sql::Param> params,
                       sql::ExecResult& res) {
  Status st = checkTimes(params);
  if (!st.ok()) return st;
  // One statement in autocommit is a transaction of its own: it commits
  // whole or, failing, leaves nothing behind, without START TRANSACTION and
  // COMMIT round trips around it. Only a write that cannot have reached the
  // server is repeated on another connection.
  return pool_.run(
      [&](sql::Connection& c) {
        // The callback can run a second time, and the counts of an abandoned attempt must not
        // remain.
        res = {};
        return c.execute(text, params, nullptr, &res, sql::Reuse::kCached);
      },
      sql::Retry::kIfUnsent);
}

sql::Param Database::timeParam(const Time& t) const {
  if (t.isZero()) return sql::DateTime{};
  CivilTime c = toCivil(dsn_.loc.in(t));
  // The wall-clock fields are taken in the DSN's zone, and what is finer than a microsecond is cut
  // off, not rounded: 1999 nanoseconds are stored as 1 microsecond.
  return sql::DateTime{static_cast<int>(c.year),
                       c.month,
                       c.day,
                       c.hour,
                       c.minute,
                       c.second,
                       static_cast<uint32_t>(c.nanos / 1000)};
}

template <class R>
void Database::bindFields(const R& rec, bool withId, std::vector<sql::Param>& out,
                          std::optional<int64_t> owner) const {
  auto add = [&](const Field<R>& f) {
    visitField(f, rec, [&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::string>) {
        // Passed as a view of the record's own string, so the record has to stay alive and
        // unchanged until the statement has run and been logged.
        out.emplace_back(std::string_view(v));
      } else if constexpr (std::is_same_v<T, Time>) {
        out.push_back(timeParam(v));
      } else {
        out.emplace_back(v);
      }
    });
  };
  // This order has to match the placeholders built in Texts. An owner and an id together are bound
  // as fields, owner, id, which serves insertOwnedWithId as well as the condition of updateOwned.
  for (const auto& f : R::kFields) {
    if (f.column != "id") add(f);
  }
  if (owner) out.emplace_back(*owner);
  if (withId) add(idField<R>());
}

template <class R>
Status Database::readRow(R& rec, std::span<const int> columnOf,
                         std::span<const sql::Value> values) const {
  Status first;
  for (size_t fi = 0; fi < R::kFields.size(); ++fi) {
    const Field<R>& f = R::kFields[fi];
    if (columnOf[fi] < 0) {
      // A column the table lacks: the field keeps its zero value.
      visitField(f, rec, [](auto& m) { m = std::decay_t<decltype(m)>{}; });
      continue;
    }
    const size_t idx = static_cast<size_t>(columnOf[fi]);
    const sql::Value& v = values[idx];
    std::string why;
    visitField(f, rec, [&](auto& m) {
      using T = std::decay_t<decltype(m)>;
      if constexpr (std::is_same_v<T, Time>) {
        why = readTimeValue(v, dsn_, m);
      } else if constexpr (std::is_same_v<T, std::string>) {
        why = readTextValue(v, m);
      } else {
        why = readNumberValue(v, m);
      }
    });
    // Reading goes on after a bad column, but only the first reason is kept, for example: sql:
    // Scan error on column index 3, name "title": cannot read this value as text.
    if (!why.empty() && first.ok()) first = Status::Failure(scanError(idx, f.column, why));
  }
  return first;
}

template <class R>
Result<std::optional<R>> Database::selectOne(std::string_view text,
                                             std::span<const sql::Param> params, const Trace& trace,
                                             bool notFoundIsFailure) {
  sql::ResultSet rs;
  Status st = pool_.run(
      [&](sql::Connection& c) {
        return c.execute(text, params, &rs, nullptr, sql::Reuse::kCached);
      },
      sql::Retry::kIfLost);
  int64_t rowsRead = st.ok() ? static_cast<int64_t>(rs.rows.size()) : 0;
  std::optional<R> rec;
  if (st.ok()) {
    if (rs.rows.empty()) {
      // Turning the missing row into a failure also makes logged() write an entry for it. Without
      // the flag the caller gets a successful, empty optional.
      if (notFoundIsFailure) st = Status::NotFound();
    } else {
      st = readRow(rec.emplace(), columnIndexes<R>(rs.columns), rs.rows[0]);
    }
  }
  st = logged(trace, std::move(st), rowsRead, text, params);
  if (!st.ok()) return st;
  return rec;
}

// Turns the rows of a list into records for a RecordSink: the first row
// that cannot be read ends what the sink gets, and every row is counted.
template <class R>
class Database::RowReader final : public sql::RowSink {
 public:
  RowReader(const Database& db, RecordSink<R>& sink) : db_(db), sink_(sink) {}

  void columns(std::span<const std::string> names) override {
    // A read repeated after a lost connection comes through here again. Count, error and the
    // sink's records all start over together, otherwise the rows of the broken attempt would
    // appear twice.
    columnOf_ = columnIndexes<R>(names);
    rows_ = 0;
    unreadable_ = Status::Ok();
    sinkStopped_ = false;
    sink_.restart();
  }
  Status row(std::span<const sql::Value> values) override {
    ++rows_;
    // Success is returned for rows that are no longer read, so the result is still consumed to its
    // end and counted. EachRecord picks the error up afterwards through unreadable().
    if (!unreadable_.ok()) return Status::Ok();
    // One record for the whole list: its texts keep their capacity.
    unreadable_ = db_.readRow(rec_, columnOf_, values);
    if (!unreadable_.ok()) return Status::Ok();
    Status st = sink_.add(rec_);
    // Remembers that the failure is the sink's own, which the status alone does not tell
    // EachRecord.
    sinkStopped_ = !st.ok();
    return st;
  }

  int64_t rows() const { return rows_; }
  const Status& unreadable() const { return unreadable_; }
  bool sinkStopped() const { return sinkStopped_; }

 private:
  const Database& db_;
  RecordSink<R>& sink_;
  std::array<int, std::tuple_size_v<decltype(R::kFields)>> columnOf_{};
  R rec_;
  int64_t rows_ = 0;
  Status unreadable_;
  bool sinkStopped_ = false;
};

template <class R>
Status Database::EachRecord(RecordSink<R>& sink, std::source_location where) {
  return EachRecord(sink, ListQuery{}, where);
}

template <class R>
Status Database::EachRecord(RecordSink<R>& sink, const ListQuery& query,
                            std::source_location where) {
  Trace trace{where};
  std::vector<sql::Param> params;
  const std::string text = listText<R>(query, params);
  RowReader<R> reader(*this, sink);
  Status st = pool_.run(
      [&](sql::Connection& c) { return c.executeEach(text, params, reader, sql::Reuse::kCached); },
      sql::Retry::kIfLost);
  // The sink's own refusal is not the store's failure.
  if (reader.sinkStopped()) return st;
  // A failed read counts no rows, as a list that was never stored.
  int64_t rows = st.ok() ? reader.rows() : 0;
  // Comes after the count is taken: if the third of ten rows is unreadable, the sink has received
  // two records while the failure is logged with ten rows. A sink may therefore hold records
  // although the call fails, and its owner has to discard them.
  if (st.ok()) st = reader.unreadable();
  return logged(trace, std::move(st), rows, text, params);
}

namespace {

// Keeps every record of a list.
template <class R>
class CollectRecords final : public RecordSink<R> {
 public:
  void restart() override { list.clear(); }
  Status add(const R& rec) override {
    // Has to be a copy: the reader overwrites the same record with the next row.
    list.push_back(rec);
    return Status::Ok();
  }
  std::vector<R> list;
};

}  // namespace

template <class R>
Result<std::vector<R>> Database::ListRecords(std::source_location where) {
  CollectRecords<R> collect;
  Status st = EachRecord(collect, where);
  if (!st.ok()) return st;
  return std::move(collect.list);
}

template <class R>
Result<std::optional<R>> Database::FindByKey(int64_t key, std::source_location where) {
  Trace trace{where};
  const sql::Param params[] = {key};
  return selectOne<R>(texts<R>().find, params, trace, false);
}

template <class R>
Result<R> Database::FirstByKey(int64_t key, std::source_location where) {
  Trace trace{where};
  // The second value fills the LIMIT placeholder of the statement.
  const sql::Param params[] = {key, int64_t{1}};
  return theRow(selectOne<R>(texts<R>().first, params, trace, true));
}

Result<User> Database::FirstByEmail(std::string_view email, std::source_location where) {
  Trace trace{where};
  // Should several rows share the e-mail, the one with the lowest id is returned.
  static const std::string text = "SELECT * FROM " + texts<User>().table +
                                  " WHERE email = ? ORDER BY " + texts<User>().table +
                                  ".`id` LIMIT ?";
  const sql::Param params[] = {email, int64_t{1}};
  return theRow(selectOne<User>(text, params, trace, true));
}

template <class R>
Status Database::InsertRecord(R& rec, std::source_location where) {
  return insert(rec, std::nullopt, where);
}

template <class R>
Status Database::insert(R& rec, std::optional<int64_t> owner, std::source_location where) {
  Trace trace{where};
  Time now = nowLocalMillis();
  for (std::string_view column : {"created_at", "updated_at"}) {
    // Times the caller has already set are kept. Missing ones get the same instant, so a new
    // record's two timestamps agree.
    if (Time* t = timeColumn(rec, column); t != nullptr && t->isZero()) *t = now;
  }
  bool withId = idOf(rec) != 0;
  std::vector<sql::Param> params;
  bindFields(rec, withId, params, owner);
  const Texts<R>& t = texts<R>();
  // Has to agree with what bindFields was given above: a text with an id or owner placeholder
  // needs that value among the parameters.
  const std::string& text =
      owner ? (withId ? t.insertOwnedWithId : t.insertOwned) : (withId ? t.insertWithId : t.insert);
  if (withId && idBeyondJson(rec)) {
    // Such an id would also move the table's next id up to it: later
    // creates would get ids no client reads back exactly, and at the top
    // of the column none at all.
    return logged(trace,
                  Status::Failure("id " + std::to_string(idOf(rec)) + " is above " +
                                  std::to_string(kMaxJsonExactId) +
                                  ", the largest id a JSON number holds exactly"),
                  0, text, params, texts<R>().secret);
  }
  sql::ExecResult res;
  Status st = write(text, params, res);
  // The server's id is taken over only when the record had none; an id the caller chose stays as
  // it is.
  if (st.ok() && res.affectedRows > 0 && !withId) setId(rec, res.insertId);
  return logged(trace, st, static_cast<int64_t>(res.affectedRows), text, params, texts<R>().secret);
}

template <class R>
Status Database::SaveRecord(R& rec, std::source_location where) {
  if (idOf(rec) == 0) return InsertRecord(rec, where);
  return save(rec, std::nullopt, where);
}

template <class R>
Status Database::save(R& rec, std::optional<int64_t> owner, std::source_location where) {
  Trace trace{where};
  if (Time* t = timeColumn(rec, "updated_at")) *t = nowLocalMillis();
  std::vector<sql::Param> params;
  bindFields(rec, true, params, owner);  // the id comes last: it fills the condition
  const std::string& text = owner ? texts<R>().updateOwned : texts<R>().update;
  sql::ExecResult res;
  Status st = write(text, params, res);
  st = logged(trace, std::move(st), static_cast<int64_t>(res.affectedRows), text, params,
              texts<R>().secret);
  // updated_at was set to the current time above, so a matching row normally counts as changed and
  // the save ends here.
  if (!st.ok() || res.affectedRows > 0) return st;
  // No changed row: the row is gone or already held these values.
  return upsert(rec, owner, where);
}

template <class R>
Status Database::upsert(R& rec, std::optional<int64_t> owner, std::source_location where) {
  // Has its own Trace, so this second statement of a save is timed and logged separately from the
  // update before it.
  Trace trace{where};
  Time now = nowLocalMillis();
  // The record gets the same instant that the key-collision branch writes,
  // so it matches the stored row whichever branch the server takes.
  if (Time* t = timeColumn(rec, "updated_at")) *t = now;
  std::vector<sql::Param> params;
  bindFields(rec, true, params, owner);
  // Must be appended after bindFields: its placeholder is the one in the ON DUPLICATE KEY part,
  // behind those of the inserted values.
  params.push_back(timeParam(now));
  const std::string& text = owner ? texts<R>().upsertOwned : texts<R>().upsert;
  sql::ExecResult res;
  Status st = write(text, params, res);
  return logged(trace, st, static_cast<int64_t>(res.affectedRows), text, params, texts<R>().secret);
}

template <class R>
Status Database::DeleteRecord(const R& rec, std::source_location where) {
  return remove(rec, std::nullopt, where);
}

template <class R>
Status Database::remove(const R& rec, std::optional<int64_t> owner, std::source_location where) {
  Trace trace{where};
  if (idOf(rec) == 0) {
    // Without a key the delete would empty the table: refuse it before
    // anything goes to the server.
    return logged(trace, Status::Failure("WHERE conditions required"), 0, texts<R>().removeAll, {});
  }
  std::vector<sql::Param> params;
  // Bound before the id because removeOwned names the owner first.
  if (owner) params.emplace_back(*owner);
  visitField(idField<R>(), rec, [&](const auto& v) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) params.emplace_back(v);
  });
  const std::string& text = owner ? texts<R>().removeOwned : texts<R>().remove;
  sql::ExecResult res;
  Status st = write(text, params, res);
  // No secret indexes are passed, as only the owner and the id are bound here.
  return logged(trace, st, static_cast<int64_t>(res.affectedRows), text, params);
}

template <Owned R>
Result<std::optional<R>> Database::FindOwned(int64_t key, int64_t owner,
                                             std::source_location where) {
  Trace trace{where};
  // Owner first, the reverse of the parameter list. Both are plain 64-bit integers, so a swap
  // would compile and look up the wrong row.
  const sql::Param params[] = {owner, key};
  return selectOne<R>(texts<R>().findOwned, params, trace, false);
}

template <Owned R>
Status Database::InsertOwned(R& rec, int64_t owner, std::source_location where) {
  return insert(rec, owner, where);
}

template <Owned R>
Status Database::SaveOwned(R& rec, int64_t owner, std::source_location where) {
  return save(rec, owner, where);
}

template <Owned R>
Status Database::DeleteOwned(const R& rec, int64_t owner, std::source_location where) {
  return remove(rec, owner, where);
}

// R is a type, where parentheses would not compile.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TODO_STORE_INSTANTIATE(R)                                                                  \
  template Result<std::vector<R>> Database::ListRecords<R>(std::source_location);                  \
  template Status Database::EachRecord<R>(RecordSink<R>&, std::source_location);                   \
  template Status Database::EachRecord<R>(RecordSink<R>&, const ListQuery&, std::source_location); \
  template Result<std::optional<R>> Database::FindByKey<R>(int64_t, std::source_location);         \
  template Result<R> Database::FirstByKey<R>(int64_t, std::source_location);                       \
  template Status Database::InsertRecord<R>(R&, std::source_location);                             \
  template Status Database::SaveRecord<R>(R&, std::source_location);                               \
  template Status Database::DeleteRecord<R>(const R&, std::source_location);
// NOLINTEND(bugprone-macro-parentheses)

TODO_STORE_INSTANTIATE(ToDo)
TODO_STORE_INSTANTIATE(User)
#undef TODO_STORE_INSTANTIATE

template Result<std::optional<ToDo>> Database::FindOwned<ToDo>(int64_t, int64_t,
                                                               std::source_location);
// The template bodies live in this source file, so callers elsewhere can link only to the
// instantiations listed here. Another record type with an owner needs its own four lines, besides
// the general set from the macro above.
template Status Database::InsertOwned<ToDo>(ToDo&, int64_t, std::source_location);
template Status Database::SaveOwned<ToDo>(ToDo&, int64_t, std::source_location);
template Status Database::DeleteOwned<ToDo>(const ToDo&, int64_t, std::source_location);

}  // namespace todo
