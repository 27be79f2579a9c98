// GET /metrics on the real binary: the counters move with the events the
// gateway posts, and the page parses as the Prometheus text format.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/delivery_fixture.hpp"
#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace metrics_test {

using namespace std::chrono_literals;

// Equal `id` values from one phone are what the test below relies on to make a repeat, so a
// message meant to be new needs its own id.
std::string MessageEvent(const std::string& phone, const std::string& id, const std::string& text) {
  return support::MessageEventJson{.sender = support::Address(phone), .text = text, .id = id}.Json();
}

// The samples of a page, "name{labels}" to value; every line checked
// against the text format on the way, and every sample's metric declared
// by a # TYPE line before it.
struct Page {
  // The key is the name and label block exactly as printed, for example
  // velomar_events_received_total{type="Message"}, so a changed label order would be a different
  // key.
  std::map<std::string, double> samples;
  // Collected instead of asserted at once, so that one scrape reports all its bad lines together
  // with the page.
  std::vector<std::string> faults;
};

// Sorts the lines by whole-line match into # TYPE, # HELP and sample. Anything else becomes a
// fault, a blank line or other comment included.
Page Parse(const std::string& text) {
  static const std::regex kHelp(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  // Group 1 is the name, 2 the optional label block, 4 the value; group 3 is just the repeated
  // label inside the block. A timestamp after the value, or an escape in a label value, does not
  // match and counts as a fault.
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? )"
      R"((-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|NaN|[-+]Inf))");
  Page page;
  std::set<std::string> typed;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kType)) {
      typed.insert(m[1]);
    } else if (std::regex_match(line, kHelp)) {
    } else if (std::regex_match(line, m, kSample)) {
      // The name must equal the declared one, so a histogram's _bucket samples would be reported
      // here.
      if (!typed.contains(m[1])) page.faults.push_back("no # TYPE before: " + line);
      // An absent label block gives an empty m[2], leaving the bare name as key. A sample printed
      // twice keeps its last value. std::stod also reads NaN and the signed Inf forms.
      page.samples[std::string(m[1]) + std::string(m[2])] = std::stod(m[4]);
    } else {
      page.faults.push_back("not the text format: " + line);
    }
  }
  // std::getline returns a last line with or without its newline alike, so the ending is checked
  // on the raw text.
  if (text.empty() || text.back() != '\n') page.faults.push_back("the page does not end its last line");
  return page;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// page is still returned.
Page Scrape() {
  const support::Reply reply = support::Fetch("GET", "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  Page page = Parse(reply.body);
  EXPECT_EQ(page.faults, std::vector<std::string>{}) << reply.body;
  return page;
}

using Metrics = support::DeliveryTest;

TEST_F(Metrics, CountersFollowTheEventsAndThePageParses) {
  gateway.SetScenario([](const support::GatewayRequest& r) -> std::optional<support::GatewayAnswer> {
    // One sender's avatar request gets no reply.
    if (r.path == "/user/avatar" && r.body.find("18095550302") != std::string::npos) {
      return support::GatewayAnswer::Drop();
    }
    return std::nullopt;
  });
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();

  // at() throws on a missing key, so both counters must already be on the page, at zero, before
  // the first event.
  const Page before = Scrape();
  EXPECT_EQ(before.samples.at("velomar_events_received_total{type=\"Message\"}"), 0);
  EXPECT_EQ(before.samples.at("velomar_messages_answered_total"), 0);

  const std::string answered = MessageEvent("18095550301", "3EB0M1", "Hola");
  ASSERT_EQ(support::PostEvent(answered).status, 200);
  ASSERT_EQ(support::PostEvent(answered).status, 200);  // a repeat
  EXPECT_EQ(support::PostEvent(MessageEvent("18095550302", "3EB0M2", "Hola")).status, 0) << "transport failure";
  ASSERT_EQ(support::PostEvent(R"({"type":"ReadReceipt","event":{}})").status, 200);
  ASSERT_EQ(support::PostEvent(R"({"type":"ChatPresence","event":{}})").status, 200);
  ASSERT_EQ(support::PostEvent(R"({"type":"Shout","event":{}})").status, 200);
  ASSERT_EQ(support::PostEvent(R"({"type":"Whisper","event":{}})").status, 200);

  // A dialogue with a pause is in progress while it runs.
  auto held = std::async(std::launch::async,
                         [] { return support::PostEvent(MessageEvent("18095550303", "3EB0M3", "on 5")).status; });
  double running = 0;
  // Polls because the posting thread may not have reached the service yet. It stops at the first
  // nonzero reading or after 10 seconds, when the check below fails with 0.
  for (auto until = std::chrono::steady_clock::now() + 10s; running == 0 && std::chrono::steady_clock::now() < until;) {
    running = Scrape().samples.at("velomar_dialogues_in_progress");
    if (running == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(running, 1);
  // Waiting for the held reply ends the dialogue, so the next scrape can expect the gauge back at
  // 0.
  ASSERT_EQ(held.get(), 200);

  const Page after = Scrape();
  // Message counts all four posts: 3EB0M1 twice, 3EB0M2 and 3EB0M3. Answered leaves out the repeat
  // and the dropped one, giving 2. Shout and Whisper share the "other" label.
  const std::map<std::string, double> expected{
      {"velomar_events_received_total{type=\"Message\"}", 4},
      {"velomar_events_received_total{type=\"ReadReceipt\"}", 1},
      {"velomar_events_received_total{type=\"ChatPresence\"}", 1},
      {"velomar_events_received_total{type=\"other\"}", 2},
      {"velomar_messages_answered_total", 2},
      {"velomar_repeats_dropped_total", 1},
      {"velomar_gateway_transport_failures_total", 1},
      {"velomar_dialogues_in_progress", 0},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(after.samples.contains(name)) << name;
    EXPECT_EQ(after.samples.at(name), value) << name;
  }
  // With the loop above this makes the match exact: one extra sample of any kind fails the test.
  EXPECT_EQ(after.samples.size(), expected.size()) << "no queue gauges in direct mode";
}

}  // namespace metrics_test
