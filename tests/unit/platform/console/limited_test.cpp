// Rate-limited lines: one a period per key, the others counted.
#include "platform/console/limited.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
using platform::console::LimitedLines;

TEST(LimitedLines, OnePerPeriodPerKeyWithTheCountHeldBack) {
  LimitedLines lines(1s, 8);
  const LimitedLines::Clock::time_point t0{};
  const struct {
    const char* key;
    LimitedLines::Clock::duration at;
    std::optional<std::size_t> admitted;  // none: held back
  } steps[] = {
      {"10.0.0.1", 0ms, 0},       {"10.0.0.1", 1ms, std::nullopt}, {"10.0.0.1", 999ms, std::nullopt},
      {"10.0.0.2", 999ms, 0},     // another address has its own period
      {"10.0.0.1", 1000ms, 2},    // a period later: the two held back are counted
      {"10.0.0.1", 1500ms, std::nullopt},
      {"10.0.0.1", 5000ms, 1},
      {"10.0.0.1", 6000ms, 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(lines.Admit(step.key, t0 + step.at), step.admitted)
        << step.key << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count() << " ms";
  }
}

TEST(LimitedLines, KeysBeyondTheTableShareOneCount) {
  LimitedLines lines(1s, 2);
  const LimitedLines::Clock::time_point t0{};
  EXPECT_EQ(lines.Admit("a", t0), 0u);
  EXPECT_EQ(lines.Admit("b", t0), 0u);
  // Table full within the period: the newcomers share one entry.
  EXPECT_EQ(lines.Admit("c", t0), 0u);
  EXPECT_EQ(lines.Admit("d", t0), std::nullopt);
  // Once the period is over, the old entries make room.
  EXPECT_EQ(lines.Admit("e", t0 + 1s), 0u);
}

TEST(LimitedLines, PrintedLineSaysHowManyWereHeldBack) {
  LimitedLines lines(200ms);
  support::StdoutCapture capture;
  lines.Println("x", "refused\n");
  lines.Println("x", "refused");
  lines.Println("x", "refused");
  std::this_thread::sleep_for(250ms);
  lines.Println("x", "refused");
  EXPECT_EQ(capture.Stop(), "refused\\n\nrefused (2 more not shown)\n");
}

}  // namespace
