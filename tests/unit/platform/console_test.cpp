// Default text forms of console lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/console.hpp"

namespace {

using platform::console::FormatFloat;
using platform::console::Text;

// Checks the text that Text builds from its operands and the digits FormatFloat picks for a
// double. The records exist to be printed: Text writes their fields in declaration order within
// braces and goes down into nested records, lists and maps.
struct Inner {
  std::string name;
  long long id;
};
struct Outer {
  Inner inner;
  bool flag;
  std::vector<std::string> words;
  platform::Error err;
};

TEST(ConsoleText, OperandsAreJoinedByOneSpace) {
  EXPECT_EQ(Text("Latt ->", 18.5), "Latt -> 18.5");
  // The operand's own trailing space is kept beside the separator, hence two spaces.
  EXPECT_EQ(Text("1 ", "x"), "1  x");
  EXPECT_EQ(Text("a", 42, -7LL, true, false), "a 42 -7 true false");
  EXPECT_EQ(Text(), "");
}

TEST(ConsoleText, ErrorsListsMapsAndRecords) {
  EXPECT_EQ(Text(platform::Error()), "<nil>");
  EXPECT_EQ(Text(platform::Error("boom")), "boom");
  EXPECT_EQ(Text(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Text(std::vector<std::string>{"ESTATUS", "", "12"}), "[ESTATUS  12]");
  const std::map<std::string, std::vector<std::string>> headers{
      {"Date", {"today"}}, {"Content-Type", {"text/plain"}}};
  // The map prints in key order, not in the order it is written above.
  EXPECT_EQ(Text(headers), "map[Content-Type:[text/plain] Date:[today]]");
  const Outer record{{"Pedro", 7}, true, {"a", "b"}, platform::Error()};
  EXPECT_EQ(Text(record), "{{Pedro 7} true [a b] <nil>}");
  EXPECT_EQ(Text(std::vector<Inner>{{"x", 1}, {"y", 2}}), "[{x 1} {y 2}]");
}

TEST(ConsoleText, FloatsTakeTheShortestForm) {
  // Negative zero keeps its sign, and 100 prints without a decimal point. 1234567 already takes
  // the exponent form, with the digits it needs: 1.234567e+06.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},          {-0.0, "-0"},        {18.4861, "18.4861"},  {-69.9, "-69.9"},
      {0.00005, "5e-05"},  {0.0001, "0.0001"},  {123456.5, "123456.5"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {1e21, "1e+21"}, {2.5e-300, "2.5e-300"}, {100, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
}

}  // namespace
