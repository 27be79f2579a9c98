// Console lines through the real binary: with standard output on a pipe
// whose reader stops, requests are still answered, and once the reader
// comes back every line is there whole, or counted as dropped; on a file,
// the lines of requests served at the same moment are each there, whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace console_output_test {

using namespace std::chrono_literals;

constexpr const char* kSender = "18095550001@s.whatsapp.net";
constexpr const char* kOwn = "webhook: message sent by this account; no steps run";
constexpr const char* kDropped = " dropped while standard output was blocked";

// A message of the account itself: its lines are printed while the request
// is served, and no step runs.
std::string OwnMessage(const std::string& id, const std::string& text) {
  return support::MessageEventJson{.sender = kSender, .text = text, .id = id, .from_me = true}.Json();
}

// Posted with a per-request limit, so that a service that stopped answering
// fails the test instead of holding it.
support::Reply Post(const std::string& envelope) {
  return support::Fetch("POST", support::WebhookTarget(), "jsondata=" + support::FormEncode(envelope),
                        {"Content-Type: application/x-www-form-urlencoded"}, 5s);
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsoleOutput, AStoppedReaderDelaysNoRequestAndLosesNoLineUncounted) {
  support::ServiceOptions options;
  options.stdout_on_pipe = true;
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_TRUE(service.WaitForStdout("Iniciando servidor de web\n"));

  // Each message prints about 120 KiB: the 64 KiB pipe is full after the
  // first, and the 100 of them pass the 8 MiB the service queues.
  constexpr int kMessages = 100;
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) {
    texts.push_back("m" + std::to_string(i) + " " + std::string(60'000, 'x'));
    const support::Reply reply = Post(OwnMessage("3EB0C0" + std::to_string(i), texts.back()));
    ASSERT_EQ(reply.status, 200) << "message " << i << ": " << reply.error;
  }
  const support::Reply page = support::Fetch("GET", "/", "", {}, 5s);
  EXPECT_EQ(page.status, 200) << page.error;
  const support::Reply health = support::Fetch("GET", "/healthz", "", {}, 5s);
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, "ok");

  // The reader is back: the queued lines come, then the count of the
  // dropped ones, then what is printed from now on.
  ASSERT_TRUE(service.WaitForStdout(kDropped, 30s));
  ASSERT_EQ(Post(OwnMessage("3EB0C1", "after")).status, 200);
  ASSERT_TRUE(service.WaitForStdout("\nafter\n" + std::string(kOwn) + "\n", 10s));

  const std::vector<std::string> lines = Lines(service.Stdout());
  std::size_t first = 0;
  while (first < lines.size() && lines[first].rfind("Event Message -> ", 0) != 0) ++first;
  std::uint64_t kept = 0, dropped = 0;
  bool after_seen = false;
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find(R"("ID":"3EB0C1")") != std::string::npos || line == "after") {
      after_seen = true;
      continue;
    }
    if (line.rfind("console: ", 0) == 0 && line.find(kDropped) != std::string::npos) {
      EXPECT_FALSE(after_seen) << "the count comes before later lines";
      dropped += std::stoull(line.substr(9));
      continue;
    }
    if (after_seen) {
      EXPECT_EQ(line, kOwn);
      continue;
    }
    // Every other line is one of the 100 messages' three, whole.
    bool whole = line == kOwn;
    for (const std::string& text : texts) {
      whole = whole || line == text ||
              (line.rfind("Event Message -> ", 0) == 0 && line.find(R"("conversation":")" + text + "\"") != std::string::npos);
    }
    EXPECT_TRUE(whole) << "line " << i << " starts with: " << line.substr(0, 80);
    ++kept;
  }
  EXPECT_TRUE(after_seen);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(kept + dropped, 3u * kMessages);
  // The first message, printed before anything was held back, is there.
  EXPECT_EQ(lines[first + 1], texts[0]);
}

// Standard output a file (as the other process tests have it): lines are
// written by every event loop at once, and each must come out whole.
TEST(ConsoleOutput, LinesOfConcurrentRequestsToAFileAreEachThereWhole) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();

  constexpr int kClients = 16;
  constexpr int kEach = 25;
  // Texts of 1 to 25 KiB, each of a letter and length of its own.
  const auto text_of = [](int client, int n) {
    return "c" + std::to_string(client) + "n" + std::to_string(n) + " " +
           std::string(1024 * (1 + (client * kEach + n) % 25), static_cast<char>('a' + client % 26));
  };
  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kEach; ++n) {
        const std::string id = "3EB0F" + std::to_string(c) + "X" + std::to_string(n);
        if (Post(OwnMessage(id, text_of(c, n))).status != 200) ++failures[c];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;

  // Each request's lines are out before its reply.
  std::map<std::string, int> seen;
  int events = 0, own = 0;
  for (const std::string& line : Lines(service.Stdout())) {
    if (line.rfind("Event Message -> ", 0) == 0) ++events;
    else if (line == kOwn) ++own;
    else if (line.rfind("c", 0) == 0) ++seen[line];  // the start-up lines begin otherwise
  }
  EXPECT_EQ(events, kClients * kEach);
  EXPECT_EQ(own, kClients * kEach);
  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kEach; ++n) EXPECT_EQ(seen[text_of(c, n)], 1) << "client " << c << ", message " << n;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kEach)) << "lines cut or mixed";
}

}  // namespace console_output_test
