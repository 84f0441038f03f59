// Ids a caller chooses on create stay within what every JSON reader holds
// exactly, so that one request cannot move a table's next id out of reach
// of every later create. A binary of its own: its scratch database's next
// ids are what it checks.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/json_field.h"
#include "support/run_command.h"

namespace todo::testing {
namespace {

// The reply is compared as a whole, so it gives the caller neither the id nor the limit.
constexpr const char* kRefused = R"({"responseCode":0,"responseMessage":"Something went Wrong"})";

// Returned as the query's raw text, which is enough for comparing the value before and after a
// request.
std::string nextId(const std::string& table) {
  return runSql(ServiceEnvironment::get().database(),
                "SELECT AUTO_INCREMENT FROM information_schema.tables WHERE table_schema = "
                "DATABASE() AND table_name = '" +
                    table + "'");
}

TEST(ClientIds, TasksUpToTheLargestExactJsonInteger) {
  const std::string token = tokenFor(1);
  Call top = post("/api/todos/create", R"({"id":9007199254740991,"title":"top"})", token);
  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(jsonField(top.body, "id"), "9007199254740991");
  EXPECT_EQ(post("/api/todos/get/9007199254740991", "{}", token).status, 200);
  EXPECT_EQ(post("/api/todos/delete/9007199254740991", "{}", token).status, 200);
  // Works only because the top task was deleted first: InnoDB keeps the counter above the highest
  // id in the table.
  runSql(ServiceEnvironment::get().database(), "ALTER TABLE to_dos AUTO_INCREMENT = 1");

  const std::string before = nextId("to_dos");
  // The values are 2^53, one past the limit, and 2^64 - 1, the largest unsigned 64-bit integer.
  for (const char* id : {"9007199254740992", "18446744073709551615"}) {
    Call c = post("/api/todos/create", std::string(R"({"title":"beyond","id":)") + id + "}", token);
    EXPECT_EQ(c.status, 500) << id;
    EXPECT_EQ(c.body, kRefused) << id;
  }
  // A refused create must leave the counter alone, not just store no row.
  EXPECT_EQ(nextId("to_dos"), before);
  Call next = post("/api/todos/create", R"({"title":"next"})", token);
  ASSERT_EQ(next.status, 200);
  // A bound and not an exact id: it is enough to show that the counter is nowhere near 2^53.
  EXPECT_LT(std::stoull(jsonField(next.body, "id")), 1000u);
}

TEST(ClientIds, RegistrationsTheSame) {
  const std::string before = nextId("users");
  // User ids are signed, so the upper value here is 2^63 - 1.
  for (const char* id : {"9007199254740992", "9223372036854775807"}) {
    Call c = post("/api/user/create", std::string(R"({"id":)") + id +
                                          R"(,"first_name":"Top","last_name":"Id",)"
                                          R"("email":"top)" +
                                          id + R"(@example.com","password":"pw-123456"})");
    EXPECT_EQ(c.status, 500) << id;
    EXPECT_EQ(c.body, kRefused) << id;
  }
  EXPECT_EQ(nextId("users"), before);
  Call next = post("/api/user/create", R"({"first_name":"Next","last_name":"One",)"
                                       R"("email":"next@example.com","password":"pw-123456"})");
  ASSERT_EQ(next.status, 200) << next.body;
  // A registration without an id still gets a small one after the two refusals.
  EXPECT_LT(std::stoll(jsonField(next.body, "id")), 1000);
}

}  // namespace
}  // namespace todo::testing
