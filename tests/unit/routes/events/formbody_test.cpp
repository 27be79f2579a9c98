// The webhook body's form decoding: finding a field, "jsondata=" removal
// and unescaping.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "routes/events/formbody.hpp"

namespace {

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

TEST(FormBody, QueryUnescape) {
  const struct {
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
      // Runs between escapes and pluses, at either end and back to back.
      {"++a++", "  a  ", ""},
      {"%2B+%2b%41", "+ +A", ""},
      {"{\"a\":1}%2C+%22long+plain+run%22", "{\"a\":1}, \"long plain run\"", ""},
      {"%25+%25", "% %", ""},
      {"a+%+1", "", "invalid URL escape \"%+1\""},
      {"plain text without escapes", "plain text without escapes", ""},
  };
  for (const auto& c : cases) {
    auto [out, err] = routes::QueryUnescape(c.text);
    EXPECT_EQ(out, c.unescaped) << c.text;
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
}

TEST(FormBody, FormFieldFindsTheFirstFieldOfTheNames) {
  constexpr std::string_view kNames[] = {"jsonData", "jsondata"};
  const struct {
    std::string form;
    std::optional<std::string> value;  // raw, as it stands in the form
  } cases[] = {
      {"instanceName=Flota+Norte&jsonData=%7B%7D&userID=1", "%7B%7D"},
      {"jsondata=a+b", "a+b"},
      {"jsonData=1&jsondata=2", "1"},
      {"jsondata=2&jsonData=1", "2"},
      {"json%44ata=x", "x"},             // names are unescaped
      {"json%zzata=x&jsonData=y", "y"},  // a name that cannot be, passed over
      {"jsonData", ""},                  // no "=": an empty value
      {"jsonData=a=b", "a=b"},           // the name ends at the first "="
      {"&&jsonData=x&", "x"},
      {"JSONDATA=x&jsonDatum=y", std::nullopt},
      {"", std::nullopt},
      {"token=%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = routes::FormField(c.form, kNames);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.form;
  }
}

}  // namespace
