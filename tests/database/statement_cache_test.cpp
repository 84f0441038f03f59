// The per-connection statement cache: statements are prepared once per
// connection, the cache steps aside when the server refuses to keep more
// statements, and kept statements survive changes to their tables.
//
// RUNS_ALONE: one test lowers the server-wide max_prepared_stmt_count for a
// moment, which would disturb tests running beside it.
#include <gtest/gtest.h>

#include "database/store_fixture.h"

namespace todo {
namespace {

using testing::createScratchDatabase;
using testing::dsnFor;
using testing::LogCapture;
using testing::runSql;
using testing::sessionCounter;

int64_t globalStatus(const std::string& name) {
  std::string out = runSql("",
                           "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                           "WHERE VARIABLE_NAME = '" +
                               name + "'");
  return std::stoll(out);
}

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = createScratchDatabase("cache");
    runSql(name_, std::string(testing::kCreateToDos) + ";" + testing::kCreateUsers);
    db_ = testing::openStore(dsnFor(name_), log_);
    ASSERT_NE(db_, nullptr);
  }
  // Statements prepared on the pool's (single) connection so far.
  int64_t prepares() { return sessionCounter(*db_, "Com_stmt_prepare"); }

  std::string name_;
  LogCapture log_;
  std::unique_ptr<Database> db_;
};

TEST_F(StatementCacheTest, EachStatementIsPreparedOncePerConnection) {
  ToDo t;
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  int64_t before = prepares();
  for (int i = 0; i < 5; ++i) {
    Result<std::optional<ToDo>> r = db_->FindByKey<ToDo>(static_cast<int64_t>(t.ID));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->has_value());
    ToDo n;
    n.Title = "cached insert";
    ASSERT_TRUE(db_->InsertRecord(n).ok());
    EXPECT_EQ(n.ID, t.ID + 1 + static_cast<uint64_t>(i));  // the insert id in autocommit
  }
  EXPECT_EQ(prepares() - before, 1);  // the find; the insert was kept from before
  EXPECT_EQ(db_->pool().idleCount(), 1u);
  EXPECT_TRUE(log_.takeFailures().empty());
}

TEST_F(StatementCacheTest, FallsBackWhenTheServerKeepsNoMoreStatements) {
  const std::string saved = runSql("", "SELECT @@GLOBAL.max_prepared_stmt_count");
  // Room for one more statement: the first kept statement takes it, the
  // second is refused.
  ToDo t;
  t.Title = "before the limit";
  ASSERT_TRUE(db_->InsertRecord(t).ok());  // prepared and kept
  runSql("", "SET GLOBAL max_prepared_stmt_count = " +
                 std::to_string(globalStatus("PREPARED_STMT_COUNT") + 1));
  struct Restore {
    std::string value;
    ~Restore() { runSql("", "SET GLOBAL max_prepared_stmt_count = " + value); }
  } restore{saved.substr(0, saved.find('\n'))};

  for (bool direct : {true, false}) {
    db_->pool().setDirectExecution(direct);
    Result<std::optional<ToDo>> r = db_->FindByKey<ToDo>(static_cast<int64_t>(t.ID));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Title, "before the limit");
    ASSERT_TRUE(db_->ListRecords<ToDo>().ok());
    ToDo n;
    ASSERT_TRUE(db_->InsertRecord(n).ok());
    EXPECT_NE(n.ID, 0u);
  }
  EXPECT_TRUE(db_->pool().statementCacheRefused());
  // The connection let go of what it kept; statements run one at a time.
  EXPECT_EQ(globalStatus("PREPARED_STMT_COUNT"), 0);
  EXPECT_TRUE(log_.takeFailures().empty());
}

TEST_F(StatementCacheTest, KeptStatementsSurviveChangedTables) {
  ToDo t;
  t.Title = "first";
  ASSERT_TRUE(db_->InsertRecord(t).ok());
  ASSERT_TRUE(db_->FindByKey<ToDo>(1).ok());

  // Changed elsewhere: SELECT * now has another column count, which the
  // client notices on the kept statement.
  runSql(name_, "ALTER TABLE to_dos ADD COLUMN note varchar(10) DEFAULT 'x'");
  Result<std::optional<ToDo>> r = db_->FindByKey<ToDo>(1);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Title, "first");
  ToDo n;
  n.Title = "second";
  ASSERT_TRUE(db_->InsertRecord(n).ok());
  runSql(name_, "ALTER TABLE to_dos DROP COLUMN note, MODIFY title varchar(100)");
  Result<std::vector<ToDo>> list = db_->ListRecords<ToDo>();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Title, "second");
  EXPECT_TRUE(log_.takeFailures().empty());

  // A migration makes every connection prepare its statements afresh.
  ASSERT_TRUE(db_->MigrateSchema().ok());
  int64_t before = prepares();
  ASSERT_TRUE(db_->FindByKey<ToDo>(1).ok());
  EXPECT_EQ(prepares() - before, 1);
  EXPECT_EQ(runSql(name_,
                   "SELECT data_type FROM information_schema.columns WHERE table_schema = "
                   "DATABASE() AND table_name = 'to_dos' AND column_name = 'title'"),
            "longtext\n");
  EXPECT_TRUE(log_.takeFailures().empty());
}

}  // namespace
}  // namespace todo
