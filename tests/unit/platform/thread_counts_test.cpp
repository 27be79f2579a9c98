// Counts kept per thread: what the threads added, added up, whether or not
// they still run, and each instance's own.
#include "platform/thread_counts.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ThreadCounts, TotalsAreWhatEveryThreadAdded) {
  platform::ThreadCounts<3> counts;
  platform::ThreadCounts<3> other;
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counts.Add(0);
        if (i % 2 == 0) counts.Add(2);
        // Another instance between counts: each keeps its own.
        if (t == 0) other.Add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  counts.Add(1);  // this thread, after the others have ended
  EXPECT_EQ(counts.Totals(), (std::array<std::uint64_t, 3>{kThreads * kEach, 1, kThreads * kEach / 2}));
  EXPECT_EQ(other.Totals(), (std::array<std::uint64_t, 3>{0, kEach, 0}));
}

}  // namespace
