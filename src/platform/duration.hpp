// Durations as settings and connection strings write them: one or more
// numbers, each with an optional fraction and a unit ("500ms", "40s", "1m30s",
// "1.5h", "24h").
#pragma once

#include <chrono>
#include <string_view>

namespace platform {

// Parses numbers with units ns, us, µs, ms, s, m, h; rounded up to whole
// seconds, at most about 31 years. False on anything else.
bool ParseDuration(std::string_view s, std::chrono::seconds& out);

}  // namespace platform
