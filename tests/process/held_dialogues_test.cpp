// Dialogues waiting in their reply pauses hold no thread each: while 200
// messages from distinct senders are held at once, the service runs on the
// threads it had with none held (its event loops and fixed pools).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/delivery_fixture.hpp"
#include "support/http.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace held_dialogues_test {

using namespace std::chrono_literals;

std::string OnFive(const std::string& phone) {
  return support::MessageEventJson{.sender = support::Address(phone), .text = "on 5", .id = "3EB0F00D" + phone}.Json();
}

std::size_t Threads(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task")) {
    ++n;
  }
  return n;
}

// Threads that the service may start on demand beside its fixed ones.
constexpr std::size_t kSpareThreads = 10;
constexpr int kHeld = 200;

using HeldDialogues = support::DeliveryTest;

TEST_F(HeldDialogues, HoldNoThreadEach) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // One whole message first, so that every pool the steps use is there.
  ASSERT_EQ(support::PostEvent(OnFive("18095550000")).status, 200);
  const std::size_t idle = Threads(service.Pid());

  std::vector<std::future<support::Reply>> replies;
  for (int i = 1; i <= kHeld; ++i) {
    const std::string event = OnFive(std::to_string(18095560000 + i));
    replies.push_back(std::async(std::launch::async, [event] { return support::PostEvent(event); }));
  }
  // Each dialogue sends its one text, then pauses before its reply.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       gateway.Sent().size() < 1u + kHeld && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t held = Threads(service.Pid());
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  EXPECT_EQ(gateway.Sent().size(), 1u + kHeld);
  EXPECT_LE(held, idle + kSpareThreads) << "threads with no dialogue held: " << idle;
}

}  // namespace held_dialogues_test
