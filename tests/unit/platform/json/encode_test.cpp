// Compact JSON encoding: the escaping of texts and the object layout.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/encode.hpp"

namespace {

using platform::json::ObjectWriter;
using platform::json::Quoted;

TEST(JsonEncode, TextsAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"Hola", R"("Hola")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      // other control characters, backspace and form feed included
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"https://www.google.com/maps/search/?api=1&query=18.5,-69.9",
       R"("https://www.google.com/maps/search/?api=1\u0026query=18.5,-69.9")"},
      // valid UTF-8 passes as it is
      {"ñandú €, 𝄞", "\"ñandú €, 𝄞\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // line and paragraph separators
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      // each byte that is not valid UTF-8 on its own
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82" "A", R"("\ufffd\ufffdA")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xBF", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.out;
}

TEST(JsonEncode, ObjectsAreCompactInInsertionOrder) {
  const std::string inner = ObjectWriter().String("z", "1").Finish();
  EXPECT_EQ(ObjectWriter()
                .String("Phone", "52@s")
                .Bool("Preview", false)
                .Int("n", -42)
                .Raw("ContextInfo", inner)
                .String("<k>", "")
                .Finish(),
            R"({"Phone":"52@s","Preview":false,"n":-42,"ContextInfo":{"z":"1"},"\u003ck\u003e":""})");
  EXPECT_EQ(ObjectWriter().Finish(), "{}");
}

}  // namespace
