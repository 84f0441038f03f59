// Schema migration: creates a missing table and brings existing columns in
// line with the record's field table. It adds and changes, never renames or
// removes, and stops at the first failing statement.
//
// Several instances may start at once against one database. Each migration
// therefore runs on one connection that holds a named server lock for its
// whole length: the first instance creates the tables, the others wait and
// then find nothing left to do. The lock belongs to the session, so an
// instance that dies while migrating releases it with its connection. The
// lock statements are plumbing, not migration steps: they reach the
// statement log only when the lock cannot be had.
#include <algorithm>
#include <cctype>

#include "database/database.h"

namespace todo {

class SchemaMigrator {
 public:
  SchemaMigrator(Database& db, sql::Connection& conn, std::source_location where)
      : db_(db), conn_(conn), where_(where) {}

  template <class R>
  Status migrate() {
    std::string table(R::kTable);
    sql::ResultSet rs;
    Status st = run("SELECT DATABASE()", {}, &rs, true);
    if (!st.ok()) return st;
    schema_ = rs.rows.empty() || rs.rows[0].empty() ? sql::Value{} : rs.rows[0][0];
    if (!tableExists(table)) return createTable<R>(table);

    std::vector<ColumnInfo> columns;
    if (st = readColumns(table, columns); !st.ok()) return st;
    std::vector<UniqueIndex> uniques;
    if (st = readUniqueIndexes(table, uniques); !st.ok()) return st;

    for (const auto& f : R::kFields) {
      if (st = migrateColumn(table, f, columns, uniques); !st.ok()) return st;
    }
    return Status::Ok();
  }

  // Adds the secondary index `name` on `column` of R's table unless the
  // table has an index of that name. Answers and columns stay as they are;
  // the index is what keeps a look-up by that column from reading the
  // whole table.
  template <class R>
  Status addIndex(std::string_view name, std::string_view column) {
    const std::string table(R::kTable);
    sql::ResultSet rs;
    const sql::Param params[] = {schemaParam(), std::string_view(table), name};
    Status st =
        run("SELECT count(*) FROM information_schema.statistics WHERE table_schema = ? AND "
            "table_name = ? AND index_name = ?",
            params, &rs, true);
    if (!st.ok()) return st;
    const std::optional<uint64_t> found =
        rs.rows.empty() || rs.rows[0].empty() ? std::nullopt : number(rs.rows[0][0]);
    if (found.value_or(0) > 0) return Status::Ok();
    return run("CREATE INDEX `" + std::string(name) + "` ON `" + table + "` (`" +
                   std::string(column) + "`)",
               {}, nullptr, false);
  }

 private:
  struct ColumnInfo {
    std::string name;
    std::string dataType;  // lower case, e.g. "varchar"
    std::optional<std::string> defaultValue;
    std::optional<uint64_t> length;             // varchar and text lengths
    std::optional<uint64_t> datetimePrecision;  // fraction digits of date-times
    std::string comment;
  };
  struct UniqueIndex {
    std::string name;
    std::string column;
  };

  // Adds the column of field `f` or brings it to the field's definition, and
  // drops the unique indexes on it (the id's excepted).
  template <class Field>
  Status migrateColumn(const std::string& table, const Field& f,
                       const std::vector<ColumnInfo>& columns,
                       const std::vector<UniqueIndex>& uniques) {
    Status st;
    std::string def = definition(f.definition);
    auto current = std::find_if(columns.begin(), columns.end(),
                                [&](const ColumnInfo& c) { return c.name == f.column; });
    if (current == columns.end()) {
      std::string add = "ALTER TABLE `" + table + "` ADD `" + std::string(f.column) + "` " + def;
      if (f.column == "id") add += ", ADD PRIMARY KEY (`id`)";
      if (st = run(add, {}, nullptr, false); !st.ok()) return st;
    } else if (f.column != "id" && needsChange(*current, def)) {
      std::string modify =
          "ALTER TABLE `" + table + "` MODIFY COLUMN `" + std::string(f.column) + "` " + def;
      if (st = run(modify, {}, nullptr, false); !st.ok()) return st;
    }
    if (f.column == "id") return Status::Ok();
    for (const UniqueIndex& u : uniques) {
      if (u.column != f.column) continue;
      std::string drop = "DROP INDEX `" + u.name + "` ON `" + table + "`";
      if (st = run(drop, {}, nullptr, false); !st.ok()) return st;
    }
    return Status::Ok();
  }

  // One statement as its own logged operation; single-row queries log "-".
  Status run(std::string_view text, std::span<const sql::Param> params, sql::ResultSet* rs,
             bool singleRow) {
    Database::Trace trace{where_};
    sql::ExecResult res;
    Status st = conn_.execute(text, params, rs, &res);
    // What reads nothing back changes the schema: CREATE, ALTER, DROP INDEX.
    if (rs == nullptr && st.ok()) ++db_.schemaStatements_;
    std::optional<int64_t> rows;
    if (!singleRow) rows = static_cast<int64_t>(rs != nullptr ? rs->rows.size() : res.affectedRows);
    if (!st.ok() && !singleRow) rows = 0;
    return db_.logged(trace, st, rows, text, params);
  }

  sql::Param schemaParam() const {
    if (schema_.kind == sql::Value::Kind::kText) return std::string_view(schema_.text);
    return std::monostate{};
  }

  // A failed existence query counts as a missing table.
  bool tableExists(const std::string& table) {
    sql::ResultSet rs;
    const sql::Param params[] = {schemaParam(), std::string_view(table),
                                 std::string_view("BASE TABLE")};
    Status st = run(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? "
        "AND table_type = ?",
        params, &rs, true);
    if (!st.ok() || rs.rows.empty() || rs.rows[0].empty()) return false;
    const sql::Value& v = rs.rows[0][0];
    return (v.kind == sql::Value::Kind::kInt && v.i > 0) ||
           (v.kind == sql::Value::Kind::kUInt && v.u > 0);
  }

  template <class R>
  Status createTable(const std::string& table) {
    std::string text = "CREATE TABLE `" + table + "` (";
    for (const auto& f : R::kFields) {
      text += "`" + std::string(f.column) + "` " + definition(f.definition) + ",";
    }
    text += "PRIMARY KEY (`id`))";
    return run(text, {}, nullptr, false);
  }

  static std::optional<uint64_t> number(const sql::Value& v) {
    if (v.kind == sql::Value::Kind::kUInt) return v.u;
    if (v.kind == sql::Value::Kind::kInt) return static_cast<uint64_t>(v.i);
    return std::nullopt;
  }
  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }

  Status readColumns(const std::string& table, std::vector<ColumnInfo>& out) {
    sql::ResultSet rs;
    const sql::Param params[] = {schemaParam(), std::string_view(table)};
    Status st = run(
        "SELECT column_name, data_type, column_default, character_maximum_length, "
        "datetime_precision, column_comment FROM information_schema.columns WHERE table_schema = ? "
        "AND table_name = ? ORDER BY ordinal_position",
        params, &rs, false);
    if (!st.ok()) return st;
    for (const auto& row : rs.rows) {
      ColumnInfo c;
      c.name = row[0].text;
      c.dataType = lower(row[1].text);
      // A nullable column without a default shows the text NULL here, not SQL NULL.
      if (row[2].kind == sql::Value::Kind::kText && row[2].text != "NULL") {
        std::string d = row[2].text;
        if (d.size() >= 2 && d.front() == '\'' && d.back() == '\'') d = d.substr(1, d.size() - 2);
        c.defaultValue = d;
      }
      c.length = number(row[3]);
      c.datetimePrecision = number(row[4]);
      c.comment = row[5].text;
      out.push_back(std::move(c));
    }
    return Status::Ok();
  }

  // Unique indexes (constraints included) that cover exactly one column.
  Status readUniqueIndexes(const std::string& table, std::vector<UniqueIndex>& out) {
    sql::ResultSet rs;
    const sql::Param params[] = {schemaParam(), std::string_view(table)};
    Status st =
        run("SELECT index_name, MIN(column_name) FROM information_schema.statistics WHERE "
            "table_schema = ? AND table_name = ? AND non_unique = 0 AND index_name <> 'PRIMARY' "
            "GROUP BY index_name HAVING count(*) = 1",
            params, &rs, false);
    if (!st.ok()) return st;
    for (const auto& row : rs.rows) out.push_back(UniqueIndex{row[0].text, row[1].text});
    return Status::Ok();
  }

  // The declared definition as this server takes it.
  std::string definition(std::string_view declared) const {
    std::string def(declared);
    if (!db_.fractionalSeconds_) {
      for (size_t at; (at = def.find("datetime(3)")) != std::string::npos;)
        def.replace(at, 11, "datetime");
    }
    return def;
  }

  static bool readsTrue(const std::string& v) {
    return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
  }

  // The number in "name(N)" at the start of a definition, if any.
  static std::optional<uint64_t> declaredSize(const std::string& def, std::string_view type) {
    if (!def.starts_with(type) || def.size() <= type.size() || def[type.size()] != '(') {
      return std::nullopt;
    }
    return std::strtoull(def.c_str() + type.size() + 1, nullptr, 10);
  }

  static bool needsChange(const ColumnInfo& c, const std::string& declared) {
    if (!c.comment.empty()) return true;  // the records declare no comments
    std::string def = lower(declared);
    size_t at = def.find(" default ");
    bool declaredDefault = at != std::string::npos;
    if (declaredDefault && c.defaultValue) {
      // A boolean default: only its truth decides.
      std::string value = def.substr(at + 9);
      value = value.substr(0, value.find(' '));
      return readsTrue(*c.defaultValue) != readsTrue(value);
    }
    bool sameType = def.starts_with(c.dataType) ||
                    (c.dataType == "tinyint" && def.starts_with("boolean")) ||
                    (c.dataType == "boolean" && def.starts_with("tinyint"));
    if (!sameType) return true;
    if (c.dataType == "varchar" && c.length != declaredSize(def, "varchar")) return true;
    if (c.dataType == "datetime") {
      uint64_t want = declaredSize(def, "datetime").value_or(0);
      if (c.datetimePrecision.value_or(0) != want) return true;
    }
    return declaredDefault != c.defaultValue.has_value();
  }

  Database& db_;
  sql::Connection& conn_;
  std::source_location where_;
  sql::Value schema_;
};

namespace {

constexpr std::string_view kLockName = "todo-api.migrate";
constexpr std::string_view kLockStatement = "SELECT GET_LOCK(?, ?)";

// GET_LOCK answers 1 when taken, 0 on timeout and NULL on an error such as a
// killed wait.
Status lockResult(const sql::ResultSet& rs, int64_t timeoutSeconds) {
  const sql::Value* v = rs.rows.empty() || rs.rows[0].empty() ? nullptr : &rs.rows[0][0];
  bool taken = v != nullptr && ((v->kind == sql::Value::Kind::kInt && v->i == 1) ||
                                (v->kind == sql::Value::Kind::kUInt && v->u == 1));
  if (taken) return Status::Ok();
  if (v != nullptr && ((v->kind == sql::Value::Kind::kInt && v->i == 0) ||
                       (v->kind == sql::Value::Kind::kUInt && v->u == 0))) {
    return Status::Failure("migration lock not obtained within " + std::to_string(timeoutSeconds) +
                           " s: another instance is still migrating");
  }
  return Status::Failure("migration lock refused by the server");
}

}  // namespace

Status Database::MigrateSchema(std::source_location where) {
  Trace trace{where};
  const int64_t timeout = migrationLockTimeout_.count();
  const sql::Param params[] = {kLockName, timeout};
  // Taking the lock changes no data and a lost session loses its lock with
  // it, so a connection lost on the way is simply replaced once. Waiting for
  // the lock and altering big tables may rightly take minutes: the
  // connection has no call time-out.
  for (int attempt = 0;; ++attempt) {
    auto got = pool_.acquireUnbounded();
    if (!got.ok()) return logged(trace, got.status(), {}, kLockStatement, params);
    sql::Pool::Lease& lease = *got;
    sql::ResultSet rs;
    Status st = lease->execute(kLockStatement, params, &rs, nullptr);
    if (!st.ok() && attempt == 0 && lease->broken()) continue;
    if (st.ok()) st = lockResult(rs, timeout);
    if (!st.ok()) return logged(trace, st, {}, kLockStatement, params);

    SchemaMigrator m(*this, *lease, where);
    st = m.migrate<ToDo>();
    if (st.ok()) st = m.migrate<User>();
    // The log-in looks users up by e-mail.
    if (st.ok()) st = m.addIndex<User>("idx_users_email", "email");
    // Whatever changed, statements the connections keep may describe the old
    // tables: they are prepared afresh.
    pool_.schemaChanged();
    if (!lease->broken()) {
      const sql::Param name[] = {kLockName};
      sql::ResultSet released;
      // A failed release leaves the lock to the session, which the pool
      // drops once the connection is seen broken.
      if (!lease->execute("SELECT RELEASE_LOCK(?)", name, &released, nullptr).ok()) {
        lease->markBroken();
      }
    }
    return st;
  }
}

}  // namespace todo
