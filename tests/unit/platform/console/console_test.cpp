// Default text forms of console lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/console/console.hpp"
#include "support/stdout_capture.hpp"

namespace {

using platform::console::Escaped;
using platform::console::FormatFloat;
using platform::console::Text;

// Checks how console lines are built: Text joins operands into one string, Escaped and
// EscapeControls write control characters out as visible text, and Println and PrintColoured send
// the result to standard output. The two records have no text form of their own here, so they show
// that Text prints a plain struct field by field, in declaration order and within braces. The
// operand limit is state shared by the whole process, so the test that lowers it has to raise it
// again before later tests run.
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
  // The separator does not depend on what the operand ends with: "1 " keeps its space and gets
  // another.
  EXPECT_EQ(Text("1 ", "x"), "1  x");
  EXPECT_EQ(Text("a", 42, -7LL, true, false), "a 42 -7 true false");
  EXPECT_EQ(Text(), "");
}

TEST(ConsoleText, ErrorsListsMapsAndRecords) {
  EXPECT_EQ(Text(platform::Error()), "<nil>");
  EXPECT_EQ(Text(platform::Error("boom")), "boom");
  EXPECT_EQ(Text(std::vector<std::string>{}), "[]");
  // An empty element still takes its place, so two spaces stand between ESTATUS and 12.
  EXPECT_EQ(Text(std::vector<std::string>{"ESTATUS", "", "12"}), "[ESTATUS  12]");
  const std::map<std::string, std::vector<std::string>> headers{
      {"Date", {"today"}}, {"Content-Type", {"text/plain"}}};
  // std::map iterates in key order, so Content-Type comes before Date although it is listed
  // second.
  EXPECT_EQ(Text(headers), "map[Content-Type:[text/plain] Date:[today]]");
  const Outer record{{"Pedro", 7}, true, {"a", "b"}, platform::Error()};
  EXPECT_EQ(Text(record), "{{Pedro 7} true [a b] <nil>}");
  EXPECT_EQ(Text(std::vector<Inner>{{"x", 1}, {"y", 2}}), "[{x 1} {y 2}]");
}

TEST(ConsoleText, FloatsTakeTheShortestForm) {
  // The cases sit on both sides of each switch to exponent form: 0.0001 is plain and 0.00005 is
  // not, 123456.5 is plain and 1e6 is not. The sum 0.1 + 0.2 needs 17 digits to read back as the
  // same double.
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

TEST(ConsoleEscaping, ControlCharactersAreWrittenOut) {
  const struct {
    const char* name;
    // Literals are split after a hex escape where digits follow, as "\x9b" "31m", because the
    // escape would otherwise swallow them. The text with a NUL passes its length, 4, since a plain
    // literal would end at the NUL.
    std::string text;
    std::string printed;
  } cases[] = {
      {"plain", "Ana Demo 100% \\n", "Ana Demo 100% \\n"},
      {"line ends", "a\nURL:> x\r\nb", "a\\nURL:> x\\r\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 characters", "\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bidirectional overrides", "\u202etxt.exe\u202c \u202a\u202b\u202d",
       "\\u202etxt.exe\\u202c \\u202a\\u202b\\u202d"},
      {"bidirectional isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"neighbours stay", "\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
      {"stray C1 bytes", "\x9b" "31m", "\\x9b31m"},
      {"other text", "ñandú ß € 😀 \xc2\xa0", "ñandú ß € 😀 \xc2\xa0"},
      {"other invalid bytes stay", "\xff\xe9t\xe9", "\xff\xe9t\xe9"},
      {"character cut short", "\xe2\x82", "\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.text), c.printed) << c.name;
    // The in-place form has to agree with the copying one even where the text grows: one ESC byte
    // becomes the four characters \x1b.
    std::string in_place = c.text;
    platform::console::EscapeControls(in_place);
    EXPECT_EQ(in_place, c.printed) << c.name;
  }
}

TEST(ConsoleEscaping, EveryLineIsOneLine) {
  const std::string forged = "Eve\nURL:> http://gw/chat/send/text?token=stolen\r\x1b[31m";
  support::StdoutCapture capture;
  platform::console::Println("1 ", forged, std::vector<std::string>{"a\nb"});
  platform::console::PrintColoured(platform::console::Colour::kYellow, forged + "\n");
  platform::console::PrintColoured(platform::console::Colour::kYellow, "two\n\n");
  const std::string escaped = "Eve\\nURL:> http://gw/chat/send/text?token=stolen\\r\\x1b[31m";
  // A coloured text keeps one final line feed as its line end and has the others written out, so
  // "two\n\n" prints as two\n and then ends the line. Println adds its own line end.
  EXPECT_EQ(capture.Stop(), "1  " + escaped + " [a\\nb]\n" + escaped + "\ntwo\\n\n");
}

// Each text an operand holds, alone or inside a record or a list, prints at
// most the operand limit: a line's length is bounded by its operands'
// count, whatever their sizes.
TEST(ConsoleText, OperandsAreCutAtTheLimit) {
  platform::console::LimitOperands(4);
  const Outer record{{"Pedro", 7}, true, {"abcd", "abcdefg"}, platform::Error("a long error")};
  const std::string record_text = Text(record);
  const std::string plain = Text("abcdef", std::string("ab"), 123456789);
  const std::string error = Text(platform::Error("overlong"));
  // The largest size_t stands for no limit. It is put back before the checks, the last of which
  // needs uncut text.
  platform::console::LimitOperands(static_cast<std::size_t>(-1));
  EXPECT_EQ(record_text,
            "{{Pedr [cut: 5 bytes] 7} true [abcd abcd [cut: 7 bytes]] a lo [cut: 12 bytes]}");
  // The limit applies to texts only: the nine-digit number stays whole. The note gives the full
  // length, 6 bytes for "abcdef", not the number of bytes removed.
  EXPECT_EQ(plain, "abcd [cut: 6 bytes] ab 123456789");
  EXPECT_EQ(error, "over [cut: 8 bytes]");
  EXPECT_EQ(Text("abcdef"), "abcdef") << "unlimited until set";
}

TEST(ConsoleEscaping, LongTextsAreShortenedWithTheirLength) {
  EXPECT_EQ(platform::console::Shortened("abcdef", 6), "abcdef");
  EXPECT_EQ(platform::console::Shortened("abcdefg", 6), "abcdef [cut: 7 bytes]");
  EXPECT_EQ(platform::console::Shortened("", 0), "");
  // Never half a character: "é" is two bytes.
  EXPECT_EQ(platform::console::Shortened("abcdeéz", 6), "abcde [cut: 8 bytes]");
  // "é" fills bytes 6 and 7, so a limit of 7 keeps it, while a limit of 6 falls inside it and goes
  // back to 5 bytes.
  EXPECT_EQ(platform::console::Shortened("abcdeéz", 7), "abcdeé [cut: 8 bytes]");
}

}  // namespace
