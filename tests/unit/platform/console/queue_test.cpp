// The console queue's bound: lines past it are dropped and counted, and the
// count comes out as one line at the place where they are missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/queue.hpp"

namespace {

using platform::console::LineQueue;

std::vector<std::string> Texts(LineQueue& queue) {
  std::vector<std::string> texts;
  for (auto& pending : queue.TakeAll()) texts.push_back(std::to_string(pending.fd) + ":" + pending.bytes);
  return texts;
}

TEST(ConsoleQueue, LinesPastTheBoundAreDroppedAndCounted) {
  LineQueue queue(200);
  const std::string line(60, 'a');
  EXPECT_TRUE(queue.Push(1, line));
  EXPECT_TRUE(queue.Push(2, line));
  EXPECT_FALSE(queue.Push(1, std::string(100, 'c')));  // 220 > 200
  // Room for a line and the count before it: both go in, at the gap.
  EXPECT_TRUE(queue.Push(1, "short\n"));
  EXPECT_EQ(queue.Dropped(), 0u);
  EXPECT_FALSE(queue.Push(1, line));
  EXPECT_FALSE(queue.Push(1, std::string(201, 'b')));  // never fits
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(Texts(queue), (std::vector<std::string>{
                              "1:" + line, "2:" + line,
                              "1:console: 1 line dropped while standard output was blocked\n",
                              "1:short\n"}));

  // Taken but not yet written: still held against the bound.
  EXPECT_FALSE(queue.Push(1, line));
  EXPECT_EQ(queue.Dropped(), 3u);
  queue.Written(60 + 60 + 58 + 6);
  EXPECT_TRUE(queue.Push(2, "next\n"));
  EXPECT_EQ(Texts(queue), (std::vector<std::string>{
                              "1:console: 3 lines dropped while standard output was blocked\n",
                              "2:next\n"}));
  EXPECT_EQ(queue.Accepted(), 6u);
}

TEST(ConsoleQueue, TheCountComesOutOnceOutputMovesEvenWithoutNewLines) {
  LineQueue queue(10);
  EXPECT_TRUE(queue.Push(1, "123456789\n"));
  EXPECT_FALSE(queue.Push(1, "x\n"));
  EXPECT_EQ(Texts(queue).size(), 1u);
  queue.Written(10);
  const std::string notice = "console: 1 line dropped while standard output was blocked\n";
  EXPECT_EQ(Texts(queue), (std::vector<std::string>{"1:" + notice}));

  // Once it is written, the room is back for lines.
  queue.Written(notice.size());
  EXPECT_TRUE(queue.Push(1, "later\n"));
  EXPECT_EQ(Texts(queue), (std::vector<std::string>{"1:later\n"}));
}

}  // namespace
