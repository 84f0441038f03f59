/*
 * Pins the text forms of numbers and JSON values by comparing results with exact strings. The
 * first test covers the two number formatters, the second nested lists and objects. They share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "documents/text_form.h"

namespace todo {
namespace {

TEST(TextForm, NumbersUseTheShortestFormWithTheExponentThreshold) {
  struct Case {
    double in;
    const char* out;
  };
  // The exponent form depends on size, not on the number of digits: 100000 stays plain while
  // 1000000 does not. 0.1 + 0.2 needs 17 digits to read back as the same double.
  for (const Case& c : std::initializer_list<Case>{{3, "3"},
                                                   {2.5, "2.5"},
                                                   {100000, "100000"},
                                                   {1000000, "1e+06"},
                                                   {123456789, "1.23456789e+08"},
                                                   {0.0001, "0.0001"},
                                                   {0.00001, "1e-05"},
                                                   {1e100, "1e+100"},
                                                   {-0.0, "-0"},
                                                   {0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(formatNumber(c.in), c.out) << c.in;
  }
  EXPECT_EQ(formatPlainDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(formatPlainDecimal(1e-7), "0.0000001");
  EXPECT_EQ(formatPlainDecimal(12345678901234567890.0), "12345678901234567000");
}

TEST(TextForm, ListsAndObjectsNest) {
  JsonValue list{JsonValue::Array{JsonValue{std::string("a b")}, JsonValue{}, JsonValue{2.0}}};
  // Strings are not quoted, so "a b" reads like two items.
  EXPECT_EQ(textForm(list), "[a b <nil> 2]");
  JsonValue obj{JsonValue::Object{{"a", JsonValue{JsonValue::Array{JsonValue{true}}}},
                                  {"b", JsonValue{1.0}}}};
  EXPECT_EQ(textForm(obj), "map[a:[true] b:1]");
  EXPECT_EQ(textForm(JsonValue{JsonValue::Object{}}), "map[]");
}

}  // namespace
}  // namespace todo
