// Compact JSON encoding of records. Texts are escaped the way Go's encoder
// (and so the peers that expect its output) writes them: \" \\ \n \r \t, other control
// characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, each byte that is not valid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Appends the text as a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quoted(std::string_view text);

// One JSON object, written compact with its keys in the order added.
class ObjectWriter {
 public:
  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Bool(std::string_view key, bool value);
  ObjectWriter& Int(std::string_view key, std::int64_t value);
  // value is already JSON text (e.g. a nested object).
  ObjectWriter& Raw(std::string_view key, std::string_view value);
  // The object's text; the writer is spent afterwards.
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace platform::json
