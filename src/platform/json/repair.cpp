// UTF-8 and surrogate-escape repair ahead of the JSON parser.
#include "platform/json/repair.hpp"

#include <simdjson.h>
#include <utf8proc.h>

namespace platform::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
// Same length as any \u escape, so the text around it keeps its offsets.
constexpr std::string_view kReplacementEscape = "\\uFFFD";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[at], or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether a surrogate escape may be in the text: "\u" then d or D and a
// digit 8 to F. A quick scan that rules out nearly every text.
bool MayHoldSurrogateEscape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') && HexValue(text[at + 3]) >= 8) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> RepairUnicode(std::string_view text) {
  const bool valid_utf8 = simdjson::validate_utf8(text.data(), text.size());
  if (valid_utf8 && !MayHoldSurrogateEscape(text)) return std::nullopt;

  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      utf8proc_int32_t code = 0;
      const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                      static_cast<utf8proc_ssize_t>(text.size() - i), &code);
      if (n <= 0) {
        out.append(kReplacement);  // one per byte that does not belong
        ++i;
      } else {
        out.append(text.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
      }
      continue;
    }
    if (byte == '"') {
      in_string = !in_string;
    } else if (byte == '\\' && in_string) {
      const int unit = EscapedUnit(text, i);
      if (unit < 0) {  // another escape: copied with the character it escapes
        out.push_back('\\');
        ++i;
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out.push_back(text[i++]);
        continue;
      }
      if (IsHigh(unit) && IsLow(EscapedUnit(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (IsHigh(unit) || IsLow(unit)) {
        out.append(kReplacementEscape);
        i += 6;
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
      continue;
    }
    out.push_back(static_cast<char>(byte));
    ++i;
  }
  return out;
}

}  // namespace platform::json
