// RFC 3339 timestamps as the gateway writes them.
#include "platform/timestamp.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Checks that ParseRfc3339 turns a timestamp into a moment in UTC, or into nothing when the text
// is malformed, names an impossible date or time, or lacks a zone.
TEST(Timestamp, ReadsTheMomentWithItsZone) {
  // The moment is 13:41:07 UTC. The offset is subtracted to reach it: 09:41:07-04:00 is 9 + 4 = 13
  // hours, and 00:41:07+11:00 falls back to the day before.
  const sys_seconds noon_utc = sys_days(2026y / December / 15) + 13h + 41min + 7s;
  const struct {
    const char* text;
    // Whole seconds, so the fraction .123456789 is dropped.
    std::optional<sys_seconds> moment;
  } cases[] = {
      {"2026-12-15T09:41:07-04:00", noon_utc},
      {"2026-12-15T13:41:07Z", noon_utc},
      {"2026-12-15t13:41:07z", noon_utc},
      {"2026-12-15 13:41:07+00:00", noon_utc},
      {"2026-12-15T13:41:07.123456789Z", noon_utc},
      {"2026-12-15T19:11:07+05:30", noon_utc},
      {"2026-12-16T00:41:07+11:00", noon_utc},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
      {"", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-12-15T13:41:07", std::nullopt},  // no zone: no moment
      {"2026-12-15T13:41Z", std::nullopt},
      {"2026-13-15T13:41:07Z", std::nullopt},
      {"2026-02-30T13:41:07Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T13:41:07.Z", std::nullopt},
      {"2026-12-15T13:41:07+0400", std::nullopt},
      {"2026-12-15T13:41:07Z ", std::nullopt},
      {"0001-01-01T00:00:00Z", sys_days(1y / January / 1)},  // a zero time: far in the past
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParseRfc3339(c.text), c.moment) << c.text;
}

}  // namespace
