// Durations as settings and connection strings write them: a whole number
// with a unit ("500ms", "40s", "2m", "24h").
#pragma once

#include <chrono>
#include <string_view>

namespace platform {

// Parses a whole number (at most 10^9) with "ms", "s", "m" or "h"; whole
// seconds, milliseconds rounded up. False on anything else.
bool ParseDuration(std::string_view s, std::chrono::seconds& out);

}  // namespace platform
