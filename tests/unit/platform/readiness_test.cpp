// Readiness checks in the background: answered from the last results,
// without waiting; a check that hangs fails once its patience is out.
#include "platform/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Runs Readiness with short periods and watches how its list of failing checks changes. The checks
// run in the background after Start, while the test steers them through atomics and polls Failing
// until the expected list appears or 3 seconds pass. Stop comes last in both tests, once with idle
// checks and once with a check that still hangs.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds most = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try, for a condition that came true during the final sleep.
  return condition();
}

TEST(Readiness, FailingChecksAreListedInOrderAndComeBack) {
  // Declared before readiness because the check holds a reference to it, and locals are destroyed
  // in reverse order.
  std::atomic<bool> tracking_down{true};
  std::atomic<int> runs{0};
  platform::Readiness readiness(
      {
          {"tracking database",
           [&] {
             ++runs;
             return tracking_down ? platform::Error("Error 1045 (28000): Access denied") : platform::Error();
           }},
          {"contacts database", [] { return platform::Error(); }},
          {"message queue", [] { return platform::Error("Error 1146 (42S02): Table doesn't exist"); }},
      },
      50ms, 1s);
  // Before Start nothing has a result yet, and a check without a result counts as failing.
  EXPECT_EQ(readiness.Failing(),
            (Strings{"tracking database: not checked yet", "contacts database: not checked yet",
                     "message queue: not checked yet"}));
  readiness.Start();
  const Strings both{"tracking database: Error 1045 (28000): Access denied",
                     "message queue: Error 1146 (42S02): Table doesn't exist"};
  ASSERT_TRUE(Eventually([&] { return readiness.Failing() == both; })) << readiness.Failing().size();
  tracking_down = false;
  const Strings one{"message queue: Error 1146 (42S02): Table doesn't exist"};
  ASSERT_TRUE(Eventually([&] { return readiness.Failing() == one; }));
  // Checked once a period, not once a question.
  const int before = runs;
  for (int i = 0; i < 1000; ++i) readiness.Failing();
  // One more run is allowed, since a period of 50ms may end while the loop is going.
  EXPECT_LE(runs - before, 1);
  EXPECT_FALSE(readiness.Stop());
}

TEST(Readiness, ACheckThatHangsFailsAfterItsPatience) {
  std::atomic<bool> hang{false};
  std::atomic<bool> release{false};
  platform::Readiness readiness({{"contacts database",
                                  [&] {
                                    while (hang && !release) std::this_thread::sleep_for(5ms);
                                    return platform::Error();
                                  }}},
                                20ms, 200ms);
  readiness.Start();
  // Waits for a passed check first, so the failure seen later comes from the hang and not from
  // "not checked yet".
  ASSERT_TRUE(Eventually([&] { return readiness.Failing().empty(); }));
  hang = true;
  // Within its patience the last result stands; past it, the check fails.
  ASSERT_TRUE(Eventually([&] { return !readiness.Failing().empty(); }));
  // The length of the wait that follows varies from run to run, so only the beginning is compared.
  EXPECT_EQ(readiness.Failing()[0].rfind("contacts database: no answer for ", 0), 0u) << readiness.Failing()[0];
  // Stopping does not wait for it for ever.
  EXPECT_TRUE(readiness.Stop(100ms));
  // Set after Stop has returned, so the check was still looping during the whole stop.
  release = true;
}

}  // namespace
