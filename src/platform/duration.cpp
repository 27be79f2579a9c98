// Duration parsing.
#include "platform/duration.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>

namespace platform {

// Reads the text front to back as number and unit pairs and sums them in nanoseconds: "1m30s" adds
// 60e9 and 30e9, so out becomes 90. Units may repeat and come in any order; out is written only on
// success.
bool ParseDuration(std::string_view s, std::chrono::seconds& out) {
  constexpr struct {
    std::string_view name;
    double nanoseconds;
  } kUnits[] = {{"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3}, {"ms", 1e6},
                {"s", 1e9},  {"m", 60e9}, {"h", 3600e9}};
  if (s.empty()) return false;
  double total = 0;
  while (!s.empty()) {
    std::size_t digits = 0;
    while (digits < s.size() && (std::isdigit(static_cast<unsigned char>(s[digits])) || s[digits] == '.')) {
      ++digits;
    }
    const std::string_view number = s.substr(0, digits);
    // A leading sign or space leaves the number empty, so it fails here.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return false;
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                           std::chars_format::fixed);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    s.remove_prefix(digits);
    std::size_t unit_size = 0;
    // Running up to the next digit or dot keeps "5ms" from matching "m"; a bare number, even "0",
    // gets an empty unit and fails.
    while (unit_size < s.size() && !std::isdigit(static_cast<unsigned char>(s[unit_size])) &&
           s[unit_size] != '.') {
      ++unit_size;
    }
    const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                   [&](const auto& u) { return u.name == s.substr(0, unit_size); });
    if (unit == std::end(kUnits)) return false;
    total += value * unit->nanoseconds;
    s.remove_prefix(unit_size);
  }
  constexpr double kLongest = 1e9 * 1e9;  // about 31 years, in nanoseconds
  // Checked before the cast below, which is undefined for a double beyond long long.
  if (total > kLongest) return false;
  // "500ms" is 0.5 here and becomes 1.
  out = std::chrono::seconds(static_cast<long long>(std::ceil(total / 1e9)));
  return true;
}

}  // namespace platform
