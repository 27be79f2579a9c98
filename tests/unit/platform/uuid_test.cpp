// Version-1 UUIDs made in process: their fields, one tick further when the
// clock stands still, and no two alike from many threads.
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "routes/gateway/webpost.hpp"
#include "support/stdout_capture.hpp"

namespace {

using platform::uuid::TimeGenerator;
using platform::uuid::UpperText;

TEST(TimeUuid, FieldsOfAKnownTimestamp) {
  // 2023-05-01 12:34:56 UTC in 100-ns ticks since 1582-10-15.
  constexpr std::uint64_t kTicks = 0x1EDE81C941CD800ULL;
  TimeGenerator generator([] { return kTicks; });
  const std::string first = UpperText(generator.Next());
  const std::string second = UpperText(generator.Next());
  // time_low, time_mid, version 1 and time_high, variant and clock sequence, node.
  EXPECT_TRUE(std::regex_match(first, std::regex("941CD800-E81C-11ED-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << first;
  // The clock stood still: the timestamp moves on by one tick, the rest stays.
  EXPECT_EQ(second.substr(0, 8), "941CD801");
  EXPECT_EQ(second.substr(8), first.substr(8));
  // The node is not a network address: its multicast bit is set.
  EXPECT_EQ(std::stoi(first.substr(24, 2), nullptr, 16) & 1, 1);
}

TEST(TimeUuid, ClockGoingBackNeverRepeatsATimestamp) {
  std::vector<std::uint64_t> readings = {1000, 900, 1000, 1003};
  std::size_t next = 0;
  TimeGenerator generator([&] { return readings[next++]; });
  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < readings.size(); ++i) stamps.push_back(UpperText(generator.Next()).substr(0, 8));
  EXPECT_EQ(stamps, (std::vector<std::string>{"000003E8", "000003E9", "000003EA", "000003EB"}));
}

// The message ID (the first 12 hexadecimal digits) of 10,000 IDs made by
// 16 threads at once: all distinct.
TEST(TimeUuid, MessageIDsFromManyThreadsAreDistinct) {
  constexpr int kThreads = 16;
  constexpr int kEach = 625;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    support::StdoutCapture capture;  // CreateID prints its IDs
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(routes::CreateID().first);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> distinct;
  for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kEach});
}

}  // namespace
