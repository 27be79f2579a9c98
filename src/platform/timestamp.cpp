// RFC 3339 timestamps.
#include "platform/timestamp.hpp"

#include <cctype>

namespace platform {

namespace {

// Reads exactly `digits` decimal digits at `at`, moving past them.
bool Number(std::string_view text, std::size_t& at, int digits, int& out) {
  // Checking the length first lets the loop index without a bounds test; a short text fails with
  // the position unmoved.
  if (text.size() < at + static_cast<std::size_t>(digits)) return false;
  out = 0;
  for (int i = 0; i < digits; ++i, ++at) {
    const char c = text[at];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Takes one character out of the set `one_of` and moves past it; on a mismatch or at the end the
// position stays.
bool Expect(std::string_view text, std::size_t& at, std::string_view one_of) {
  if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The || chain stops at the first failure, and each step starts where the one before it left
  // `at`, so the order is the format.
  if (!Number(text, at, 4, year) || !Expect(text, at, "-") || !Number(text, at, 2, month) ||
      !Expect(text, at, "-") || !Number(text, at, 2, day) || !Expect(text, at, "Tt ") ||
      !Number(text, at, 2, hour) || !Expect(text, at, ":") || !Number(text, at, 2, minute) ||
      !Expect(text, at, ":") || !Number(text, at, 2, second)) {
    return std::nullopt;
  }
  if (at < text.size() && text[at] == '.') {
    // A dot needs at least one digit after it, so "07.Z" is refused; the digits are skipped,
    // however many.
    const std::size_t first = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == first) return std::nullopt;
  }
  int offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    int offset_hours = 0, offset_part = 0;
    if (!Number(text, at, 2, offset_hours) || !Expect(text, at, ":") || !Number(text, at, 2, offset_part) ||
        offset_hours > 23 || offset_part > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-04:30" gives -(4 * 60 + 30) = -270.
    offset_minutes = sign * (offset_hours * 60 + offset_part);
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (60) is taken as the second after 59.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Local time minus its offset is UTC: 09:41:07 with -04:00 subtracts -240 minutes and gives
  // 13:41:07.
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
}

}  // namespace platform
