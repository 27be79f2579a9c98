// Timestamps as RFC 3339 writes them, e.g. "2026-12-15T09:41:07-04:00" or
// "2026-12-15T13:41:07.123456789Z", as JSON encoders commonly write times.
// Written by hand: GCC 12's standard library has no
// std::chrono::parse, and Boost.DateTime reads no zone offset in this form.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

// The moment the text names (a fraction of a second is dropped); none when
// it is not a date, "T" (or "t" or a space), a time and a zone ("Z" or
// "+hh:mm"/"-hh:mm") with values in their ranges.
std::optional<std::chrono::sys_seconds> ParseRfc3339(std::string_view text);

}  // namespace platform
