// Duration parsing.
#include "platform/duration.hpp"

#include <cctype>
#include <charconv>

namespace platform {

bool ParseDuration(std::string_view s, std::chrono::seconds& out) {
  std::size_t digits = 0;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  unsigned long long n = 0;
  if (digits == 0) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + digits, n);
  if (ec != std::errc() || end != s.data() + digits || n > 1'000'000'000ULL) return false;
  const std::string_view unit = s.substr(digits);
  if (unit == "ms") {
    out = std::chrono::seconds((n + 999) / 1000);
  } else if (unit == "s") {
    out = std::chrono::seconds(n);
  } else if (unit == "m") {
    out = std::chrono::minutes(n);
  } else if (unit == "h") {
    out = std::chrono::hours(n);
  } else {
    return false;
  }
  return true;
}

}  // namespace platform
