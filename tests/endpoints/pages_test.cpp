// Lists in pages over real HTTP: walking the Link headers gives every
// record once, in id order; `completed` filters tasks; unreadable pages are
// refused; a list asked for without a page is the whole list as ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/json_field.h"

namespace todo::testing {
namespace {

constexpr int kTasks = 2500;

HttpResponse list(std::string_view target, const std::string& token) {
  auto r = request(ServiceEnvironment::get().port(), "POST", target, "{}",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  if (!r) {
    ADD_FAILURE() << "no answer from " << target;
    return {};
  }
  return *r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Follows the next links from `first`; the sizes of the pages and every id seen.
struct Walk {
  std::vector<size_t> pages;
  std::vector<std::string> ids;
  std::vector<std::string> links;
};
Walk walk(std::string target, const std::string& token) {
  Walk w;
  for (int guard = 0; guard < 100 && !target.empty(); ++guard) {
    HttpResponse r = list(target, token);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    std::vector<std::string> ids = idsIn(r.body);
    w.pages.push_back(ids.size());
    w.ids.insert(w.ids.end(), ids.begin(), ids.end());
    const std::string link = r.header("Link");
    target.clear();
    if (link.empty()) break;
    w.links.push_back(link);
    EXPECT_TRUE(link.starts_with("<") && link.ends_with(">; rel=\"next\"")) << link;
    target = link.substr(1, link.find('>') - 1);
  }
  return w;
}

class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ids with gaps; every third task completed.
    runSql(ServiceEnvironment::get().database(),
           "INSERT INTO to_dos (id, title, completed) SELECT seq * 3, CONCAT('task ', seq), "
           "seq % 3 = 0 FROM seq_1_to_" +
               std::to_string(kTasks) +
               ";"
               "INSERT INTO users (id, first_name, email) SELECT seq * 10, 'U', "
               "CONCAT('u', seq, '@example.com') FROM seq_1_to_5");
  }
  std::string db() { return ServiceEnvironment::get().database(); }
  std::string token_ = tokenFor(1);
};

TEST_F(Pages, AWalkGivesEveryRecordOnceInOrder) {
  const std::vector<std::string> all = lines(runSql(db(), "SELECT id FROM to_dos ORDER BY id"));
  ASSERT_EQ(all.size(), size_t{kTasks});
  struct Case {
    std::string first;
    std::vector<size_t> pages;
  };
  const Case cases[] = {
      {"/api/todos/get-all?limit=1000", {1000, 1000, 500}},
      // A last page that is full links to an empty one.
      {"/api/todos/get-all?limit=500", {500, 500, 500, 500, 500, 0}},
      // No limit: pages of the largest size.
      {"/api/todos/get-all?after=0", {1000, 1000, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Walk w = walk(c.first, token_);
    EXPECT_EQ(w.pages, c.pages);
    EXPECT_TRUE(w.ids == all);
  }
  Walk w = walk("/api/todos/get-all?limit=1000", token_);
  ASSERT_EQ(w.links.size(), 2u);
  EXPECT_EQ(w.links[0], "</api/todos/get-all?after=3000&limit=1000>; rel=\"next\"");

  // A page begins after the id given, whether or not a task has it.
  EXPECT_EQ(idsIn(list("/api/todos/get-all?after=7&limit=2", token_).body),
            (std::vector<std::string>{"9", "12"}));
  EXPECT_EQ(idsIn(list("/api/todos/get-all?after=7500", token_).body).size(), 0u);

  // Users page the same way.
  const std::vector<std::string> users = lines(runSql(db(), "SELECT id FROM users ORDER BY id"));
  Walk u = walk("/api/user/get-all?limit=2", token_);
  EXPECT_TRUE(u.ids == users);
  EXPECT_EQ(u.pages.front(), 2u);
}

TEST_F(Pages, CompletedFiltersTasksAndTheLinksKeepIt) {
  for (const std::string state : {"true", "false"}) {
    SCOPED_TRACE(state);
    const std::vector<std::string> expected =
        lines(runSql(db(), "SELECT id FROM to_dos WHERE completed = " + state + " ORDER BY id"));
    Walk w = walk("/api/todos/get-all?completed=" + state + "&limit=400", token_);
    EXPECT_TRUE(w.ids == expected) << w.ids.size() << " vs " << expected.size();
    ASSERT_FALSE(w.links.empty());
    EXPECT_TRUE(w.links[0].find("&completed=" + state + ">") != std::string::npos) << w.links[0];
  }
}

TEST_F(Pages, UnreadablePagesAreRefused) {
  const std::string limit = "limit must be a whole number from 1 to 1000";
  const std::string after = "after must be an id, a whole number";
  const std::string completed = "completed must be true or false";
  struct Case {
    std::string query, message;
  };
  const Case cases[] = {
      {"limit=0", limit},
      {"limit=1001", limit},
      {"limit=-1", limit},
      {"limit=", limit},
      {"limit", limit},
      {"limit=1.5", limit},
      {"limit=%31", limit},
      {"limit=+5", limit},
      {"limit=99999999999", limit},
      {"after=x&limit=5", after},
      {"after=-1", after},
      {"completed=yes", completed},
      {"completed=TRUE", completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = list("/api/todos/get-all?" + c.query, token_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"responseCode":0,"responseMessage":")" + c.message + "\"}");
    EXPECT_FALSE(r.has("Link"));
  }
  EXPECT_EQ(list("/api/user/get-all?limit=1001", token_).status, 400);
  // Users' ids are signed; `completed` is no parameter of theirs.
  EXPECT_EQ(list("/api/user/get-all?after=-1&completed=yes", token_).status, 200);
}

TEST_F(Pages, WithoutAPageTheListIsWhole) {
  HttpResponse whole = list("/api/todos/get-all", token_);
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.has("Link"));
  EXPECT_EQ(idsIn(whole.body).size(), size_t{kTasks});
  // Other parameters are not a page.
  HttpResponse other = list("/api/todos/get-all?page=2&Limit=5", token_);
  EXPECT_FALSE(other.has("Link"));
  EXPECT_TRUE(other.body == whole.body);
}

}  // namespace
}  // namespace todo::testing
