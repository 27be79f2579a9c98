// What request bodies cost the service, through the real binary: a request
// whose route takes no body has it dropped unread (up to 64 KiB, 413
// beyond); the bodies held at once share one budget, past which a body is
// refused with 503 before it is read, while everything else is served; a
// body's deadline only ever comes closer, and silence in the middle of a
// request ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/process_memory.hpp"
#include "support/raw_client.hpp"
#include "support/service.hpp"

namespace body_costs_test {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;

std::string Request(const std::string& method, const std::string& target, const std::string& fields,
                    const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

std::string Sized(std::size_t size) { return "Content-Length: " + std::to_string(size) + "\r\n"; }

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(BodyCosts, RoutesThatTakeNoBodyDropItUpTo64KiB) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string max_dropped(64u << 10, 'a');
  const std::string then_get = Request("GET", "/healthz", "Connection: close\r\n");
  const struct {
    const char* name;
    std::string bytes;
    const char* status;
    std::size_t replies;  // 2: the connection went on to the GET behind it
  } cases[] = {
      {"POST / with 64 KiB", Request("POST", "/", Sized(max_dropped.size()), max_dropped) + then_get,
       "HTTP/1.1 200 OK", 2},
      {"POST / with a byte more", Request("POST", "/", Sized(max_dropped.size() + 1), max_dropped + "a") + then_get,
       "HTTP/1.1 413 Payload Too Large", 1},
      {"chunked to /healthz, a byte more",
       Request("GET", "/healthz", "Transfer-Encoding: chunked\r\n", "10001\r\n" + max_dropped + "a\r\n0\r\n\r\n") +
           then_get,
       "HTTP/1.1 413 Payload Too Large", 1},
      {"chunked to /metrics, within", Request("GET", "/metrics", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + then_get,
       "HTTP/1.1 200 OK", 2},
      {"PUT /webhook, a method it does not take", Request("PUT", support::WebhookTarget(), Sized(100u << 10),
                                                          std::string(100u << 10, 'p')),
       "HTTP/1.1 413 Payload Too Large", 1},
      {"GET /webhook with a body", Request("GET", "/webhook", Sized(5), "hello") + then_get, "HTTP/1.1 200 OK", 2},
      {"a static file with a body", Request("GET", "/includes/img/pngegg.png", Sized(5), "hello") + then_get,
       "HTTP/1.1 200 OK", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = support::RawExchange(c.bytes, 10s);
    EXPECT_EQ(StatusLine(reply), c.status) << reply.substr(0, 300);
    EXPECT_EQ(Count(reply, "HTTP/1.1 "), c.replies) << reply.substr(0, 300);
  }
  // None of it reached a handler that prints.
  EXPECT_EQ(service.NewStdout().find("webhook"), std::string::npos);
}

TEST(BodyCosts, ADroppedBodyIsNotBuffered) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Connections that send all but the last byte of a 64 KiB body and wait.
  constexpr int kConnections = 200;
  constexpr std::size_t kBody = 64u << 10;
  {
    support::RawClient warm;  // what one connection costs anyway
    warm.Send(Request("GET", "/", "Connection: close\r\n"));
    warm.Read("", 5s);
  }
  const std::size_t before = support::ResidentMemory(service.Pid());
  std::vector<std::unique_ptr<support::RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<support::RawClient>());
    ASSERT_TRUE(clients.back()->Send(Request("POST", "/", Sized(kBody), std::string(kBody - 1, 'd'))));
  }
  std::this_thread::sleep_for(500ms);  // all of it read by the service
  const std::size_t held = support::ResidentMemory(service.Pid()) - before;
  // Held, the bodies alone would take 12.5 MiB.
  EXPECT_LT(held, kConnections * kBody / 4) << held / 1024 << " KiB for " << kConnections << " connections";
  // They end as any request does: the last byte brings the page.
  clients.front()->Send("d");
  EXPECT_EQ(StatusLine(clients.front()->Read("\r\n", 5s)), "HTTP/1.1 200 OK");
}

TEST(BodyCosts, StalledBodiesHoldNoMoreThanTheBudgetWhileOthersAreServed) {
  constexpr std::size_t kBudget = 4 * kMiB;
  constexpr std::size_t kBody = kMiB;
  constexpr int kStalled = 100;
  support::Service service({.env = {{"BODY_BUDGET", "4MiB"}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(support::PostEvent(R"({"type":"ReadReceipt","event":{}})").status, 200);
  const std::size_t before = support::ResidentMemory(service.Pid());

  // Each sends its head and all of its body but the last byte, then stalls.
  const std::string head = Request("POST", support::WebhookTarget(), Sized(kBody));
  const std::string body(kBody - 1, 'b');
  std::vector<std::unique_ptr<support::RawClient>> clients;
  for (int i = 0; i < kStalled; ++i) {
    clients.push_back(std::make_unique<support::RawClient>());
    clients.back()->Send(head);
    clients.back()->Send(body, 200ms);  // a refused one is not read on
  }
  std::size_t refused = 0;
  for (auto& client : clients) {
    const std::string reply = client->Read("\r\n\r\n", 300ms);
    if (reply.empty()) continue;
    ++refused;
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(reply.find("\r\nRetry-After: "), std::string::npos) << reply;
  }
  EXPECT_EQ(refused, kStalled - kBudget / kBody) << "the budget holds four of them";
  const std::size_t held = support::ResidentMemory(service.Pid()) - before;
  // The bodies inside the budget, and the connections' read buffers.
  EXPECT_LT(held, kBudget + kStalled * (64u << 10) + 8 * kMiB) << held / kMiB << " MiB";

  // Meanwhile the page and the health check are served; a body finds the
  // budget taken.
  EXPECT_EQ(support::Fetch("GET", "/", "", {}, 5s).status, 200);
  EXPECT_EQ(support::Fetch("GET", "/healthz", "", {}, 5s).status, 200);
  const support::Reply full = support::PostEvent(R"({"type":"ReadReceipt","event":{}})");
  EXPECT_EQ(full.status, 503);
  // Said once a second at most.
  const std::string out = service.Stdout();
  const std::size_t lines = Count(out, "http: body budget in use, answered 503: ");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u) << out;

  // Silent for 10 s, the stalled bodies end: their handler hears that the
  // body broke off, and the budget is free again.
  std::size_t broken = 0;
  for (auto& client : clients) {
    if (!client->Received().empty()) continue;
    const std::string reply = client->Read("", 20s);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_TRUE(client->Closed());
    ++broken;
  }
  EXPECT_EQ(broken, kBudget / kBody);
  EXPECT_EQ(support::PostEvent(R"({"type":"ReadReceipt","event":{}})").status, 200);
  clients.clear();
  std::this_thread::sleep_for(2500ms);  // the refused ones' lingering reads are over
  const std::size_t after = support::ResidentMemory(service.Pid());
  if (support::kLibcAllocator) {
    EXPECT_LT(after, before + 2 * kMiB) << "memory comes back: " << after / 1024 << " KiB after, " << before / 1024
                                        << " KiB before";
  }
}

TEST(BodyCosts, ABodysDeadlineOnlyComesCloserAndSilenceEndsARequest) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Most of a 200 KiB body at once, then a byte every 4 s: never silent for
  // 10 s, and 1 KiB/s on average for a long while, but what remains was
  // due within 10 s of the bulk. A deadline that grew with each byte would
  // give it 210 s.
  auto trickle = std::async(std::launch::async, [] {
    constexpr std::size_t kBody = 200u << 10;
    support::RawClient client;
    client.Send(Request("POST", support::WebhookTarget(), Sized(kBody), std::string(kBody - 10, 't')));
    int trickled = 0;
    while (trickled < 10 && client.Read("", 4s).empty() && !client.Closed()) {
      client.Send("t");
      ++trickled;
    }
    return std::make_pair(client.Received(), trickled);
  });
  // Half a body, then nothing: on average and by its deadline it would
  // have a quarter of an hour left.
  auto silent_body = std::async(std::launch::async, [] {
    support::RawClient client;
    client.Send(Request("POST", support::WebhookTarget(), Sized(2 * kMiB), std::string(kMiB, 's')));
    client.Read("", 25s);
    return std::make_pair(client.Received(), client.Closed());
  });
  // Half a head, then nothing: ended by the silence before the head's own
  // limit of 20 s.
  auto silent_head = std::async(std::launch::async, [] {
    support::RawClient client;
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    client.Read("", 16s);
    return std::make_pair(client.Received(), client.Closed());
  });

  const auto [trickle_reply, trickled] = trickle.get();
  EXPECT_EQ(StatusLine(trickle_reply), "HTTP/1.1 400 Bad Request") << trickle_reply;
  EXPECT_LT(trickled, 6) << "ended within the grace after the bulk";
  const auto [body_reply, body_closed] = silent_body.get();
  EXPECT_EQ(StatusLine(body_reply), "HTTP/1.1 400 Bad Request") << body_reply;
  EXPECT_TRUE(body_closed);
  const auto [head_reply, head_closed] = silent_head.get();
  EXPECT_EQ(head_reply, "") << "closed without a word";
  EXPECT_TRUE(head_closed);
  EXPECT_EQ(Count(service.Stdout(), "Error reading body: "), 2u) << service.Stdout();
}

}  // namespace body_costs_test
