// The webhook body's form decoding: "jsondata=" removal and unescaping.
#include <gtest/gtest.h>

#include <string>

#include "routes/handlers/formbody.hpp"

namespace {

// One pass, with no second look at the joined result: "jsonjsondata=data=" loses its inner match
// and the remaining halves form a new "jsondata=", which stays. The match is case-sensitive.
TEST(FormBody, StripJsondataRemovesEveryOccurrenceOnce) {
  const struct {
    std::string body, stripped;
  } cases[] = {
      {"jsondata=%7B%7D", "%7B%7D"},
      {"", ""},
      {"jsondata=", ""},
      {"a=1&jsondata=x&jsondata=y", "a=1&x&y"},
      {"jsonjsondata=data=", "jsondata="},
      {"JSONDATA=x", "JSONDATA=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::StripJsondata(c.body), c.stripped) << c.body;
}

// A bad escape empties the result, even after good ones. The error quotes the first bad "%" with
// up to two characters after it, counted as characters and not bytes: "%41%4x%zz" reports "%4x".
TEST(FormBody, QueryUnescape) {
  const struct {
    // These are std::string because the expected result of "%00%ff" holds a zero byte, which a C
    // string would end at.
    std::string text, unescaped, error;
  } cases[] = {
      {"a+b%20c", "a b c", ""},
      {"%7b%7D%25", "{}%", ""},
      {"%00%ff", std::string("\0\xff", 2), ""},
      {"", "", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9", ""},
      {"ok%zz", "", "invalid URL escape \"%zz\""},
      {"%4", "", "invalid URL escape \"%4\""},
      {"%", "", "invalid URL escape \"%\""},
      {"%g12", "", "invalid URL escape \"%g1\""},
      {"%41%4x%zz", "", "invalid URL escape \"%4x\""},
      {"%\xc3\xa9\xc3\xa9x", "", "invalid URL escape \"%\xc3\xa9\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto [out, err] = routes::QueryUnescape(c.text);
    EXPECT_EQ(out, c.unescaped) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
}

}  // namespace
