// The gateway token, sent percent-encoded and masked in every form a reply
// may quote it in.
#include "routes/gateway/token_mask.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TokenMask, EveryFormIsMasked) {
  const routes::TokenMask mask("a b/c+d&<e>\"f\\g%h");
  EXPECT_EQ(mask.InUrl(), "a%20b%2Fc%2Bd%26%3Ce%3E%22f%5Cg%25h");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as it is", "token=a b/c+d&<e>\"f\\g%h."},
      {"percent-encoded", "GET /chat/send/text?token=a%20b%2Fc%2Bd%26%3Ce%3E%22f%5Cg%25h."},
      {"lower-case hex", "token=a%20b%2fc%2bd%26%3ce%3e%22f%5cg%25h."},
      {"form-encoded", "token=a+b%2Fc%2Bd%26%3Ce%3E%22f%5Cg%25h."},
      {"form-encoded, lower-case", "token=a+b%2fc%2bd%26%3ce%3e%22f%5cg%25h."},
      {"JSON", R"({"url":"token=a b/c+d&<e>\"f\\g%h."})"},
      {"JSON with slashes escaped", R"({"url":"token=a b\/c+d&<e>\"f\\g%h."})"},
      {"JSON with HTML escapes", R"({"url":"token=a b/c+d\u0026\u003ce\u003e\"f\\g%h."})"},
      {"JSON in upper-case hex", R"({"url":"token=a b/c+d\u0026\u003Ce\u003E\"f\\g%h."})"},
  };
  for (const auto& c : cases) {
    const std::string masked = mask.Apply(c.text);
    // The full stop right after the stars shows that the match ended exactly at the token's end,
    // with no tail left over.
    EXPECT_NE(masked.find("token=***."), std::string::npos) << c.name << ": " << masked;
    EXPECT_EQ(masked.find("e>"), std::string::npos) << c.name << ": " << masked;
  }
}

TEST(TokenMask, CharactersBeyondAsciiInEveryJsonForm) {
  const routes::TokenMask mask("t\xc3\xa9-\xf0\x9f\x98\x80");  // "té-😀"
  for (const std::string text : {"token=t\xc3\xa9-\xf0\x9f\x98\x80.", "token=t%C3%A9-%F0%9F%98%80.",
                                  "token=t%c3%a9-%f0%9f%98%80.", R"(token=t\u00e9-\ud83d\ude00.)",
                                  R"(token=t\u00E9-\uD83D\uDE00.)"}) {
    EXPECT_EQ(mask.Apply(text), "token=***.") << text;
  }
}

// Every occurrence is replaced, not just the first. Without a token the text must come back as it
// was, since an empty search text would match at every position.
TEST(TokenMask, PlainTokensAndNoToken) {
  const routes::TokenMask mask("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(mask.InUrl(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(mask.Apply("a 0123456789abcdef0123456789abcdef b 0123456789abcdef0123456789abcdef"), "a *** b ***");
  const routes::TokenMask none("");
  EXPECT_EQ(none.Apply("nothing to mask"), "nothing to mask");
}

}  // namespace
