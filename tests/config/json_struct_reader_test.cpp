// The reader on tables other than the settings document's: every message
// names the types the tables give, and a nested table is entered only for an
// object.
#include <gtest/gtest.h>

#include "config/json_struct_reader.h"

namespace todo {
namespace {

struct Inner {
  std::string name;
};
struct Outer {
  int64_t count = 0;
  Inner inner;
  std::vector<std::string> tags;
};

// Describes an Inner to the reader. The table holds a pointer to the caller's object, not a copy,
// so that object must outlive the read.
JsonStruct innerOf(Inner& i) {
  return {"Inner", &i, [](void* p) {
            return std::vector<JsonMember>{{"name", &static_cast<Inner*>(p)->name}};
          }};
}

// The nested table is made by innerOf on this object's own member, so the values read land
// directly inside the Outer.
JsonStruct outerOf(Outer& o) {
  return {"Outer", &o, [](void* p) {
            Outer& o = *static_cast<Outer*>(p);
            return std::vector<JsonMember>{
                {"count", &o.count}, {"inner", innerOf(o.inner)}, {"tags", &o.tags}};
          }};
}

TEST(JsonStructReader, FillsNestedTables) {
  Outer o;
  // Keys match without regard to case, COUNT filling count, and a null among the tags becomes an
  // empty string.
  Status st =
      readJsonStruct(R"({"COUNT": 3, "inner": {"Name": "x"}, "tags": ["a", null]})", outerOf(o));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(o.count, 3);
  EXPECT_EQ(o.inner.name, "x");
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", ""}));
}

TEST(JsonStructReader, MessagesNameTheTablesTypes) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A nested field is named by its whole path, as in Outer.inner.name. A bad array element is
  // reported with the element's type, string, and a cut-off document with a syntax message that
  // names no type.
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into value of type Outer"},
      {R"({"inner": "x"})", "json: cannot unmarshal string into field Outer.inner of type Inner"},
      {R"({"inner": {"name": 1}})",
       "json: cannot unmarshal number into field Outer.inner.name of type string"},
      {R"({"tags": [true]})", "json: cannot unmarshal bool into field Outer.tags of type string"},
      {R"({"count": 1.5})",
       "json: cannot unmarshal number 1.5 into field Outer.count of type int64"},
      {R"({"count": 1)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // A fresh object for each row, so nothing read earlier carries over.
    Outer o;
    Status st = readJsonStruct(c.json, outerOf(o));
    EXPECT_EQ(st.message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace todo
