// The in-process record of chat messages: repeats, its bounds in entries
// and in age.
#include "delivery/record.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using delivery::DeliveryRecord;

// Add returns true for a new message and false for a repeat. The time is an argument, so the tests
// move it without waiting.
TEST(DeliveryRecord, KnowsAMessageByChatAndIdOnly) {
  DeliveryRecord record(100, 1h);
  const auto t = DeliveryRecord::Clock::now();
  EXPECT_TRUE(record.Add("1@s.whatsapp.net", "3EB0", t));
  EXPECT_FALSE(record.Add("1@s.whatsapp.net", "3EB0", t + 1s));
  EXPECT_TRUE(record.Add("2@s.whatsapp.net", "3EB0", t)) << "another chat";
  EXPECT_TRUE(record.Add("1@s.whatsapp.net", "3EB1", t)) << "another message";
  // The boundary between chat and ID is part of the identity.
  EXPECT_TRUE(record.Add("ab", "c", t));
  // Joined without a boundary, this pair and the one above would both be "abc".
  EXPECT_TRUE(record.Add("a", "bc", t));
  // These two pairs would be equal even if joined with a null character between them. The explicit
  // length keeps the null in the string.
  EXPECT_TRUE(record.Add(std::string("a\0", 2), "b", t));
  EXPECT_TRUE(record.Add("a", std::string("\0b", 2), t));
}

TEST(DeliveryRecord, ErasedMessagesAreNewAgain) {
  DeliveryRecord record(100, 1h);
  const auto t = DeliveryRecord::Clock::now();
  ASSERT_TRUE(record.Add("c", "1", t));
  record.Erase("c", "1");
  // Erasing a message that is not there does nothing.
  record.Erase("c", "never added");
  EXPECT_EQ(record.Size(), 0u);
  EXPECT_TRUE(record.Add("c", "1", t));
}

TEST(DeliveryRecord, OldestGoFirstBeyondCapacity) {
  DeliveryRecord record(3, 1h);
  const auto t = DeliveryRecord::Clock::now();
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(record.Add("c", id, t));
  // A repeat takes no room and pushes nothing out.
  EXPECT_FALSE(record.Add("c", "1", t));
  EXPECT_EQ(record.Size(), 3u);
  EXPECT_TRUE(record.Add("c", "4", t));
  EXPECT_EQ(record.Size(), 3u);
  // Adding 1 again pushes out 2, so 3 and 4 remain for the checks below. Had the earlier repeat
  // renewed 1, 2 would have gone first and this would fail.
  EXPECT_TRUE(record.Add("c", "1", t)) << "pushed out by 4";
  EXPECT_FALSE(record.Add("c", "4", t));
  EXPECT_FALSE(record.Add("c", "3", t));
}

TEST(DeliveryRecord, EntriesLastTheWindow) {
  DeliveryRecord record(100, 10s);
  const auto t = DeliveryRecord::Clock::now();
  ASSERT_TRUE(record.Add("c", "old", t));
  ASSERT_TRUE(record.Add("c", "newer", t + 5s));
  EXPECT_FALSE(record.Add("c", "old", t + 10s)) << "still within the window";
  // The repeat at 10 seconds did not extend the entry's life: it still counts from t and is gone
  // at 11, while "newer" is only 6 seconds old.
  EXPECT_TRUE(record.Add("c", "old", t + 11s));
  EXPECT_FALSE(record.Add("c", "newer", t + 11s));
  EXPECT_EQ(record.Size(), 2u);
}

}  // namespace
