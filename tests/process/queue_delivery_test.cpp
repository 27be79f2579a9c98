// Queued delivery (DELIVERY=queue) through the real binary, a real MariaDB
// and the stand-in gateway: the webhook answers once the message is stored,
// a chat's messages run one after another while other chats run beside
// them, two instances share the queue, a killed instance's message runs
// again once its lease ends, the database out of reach is answered 503 and
// the gateway's next attempt stored, transport failures are retried after
// the configured delays and then marked failed, and a stop finishes or
// hands back what it holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/delivery_fixture.hpp"
#include "support/fake_gateway.hpp"
#include "support/gateway_delivery.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace queue_delivery_test {

using namespace std::chrono_literals;

constexpr const char* kOnAck = "EVIANDO COMANDO DE ACTIVACION ";
constexpr const char* kOffAck = "EVIANDO COMANDO DE DESACTIVACION ";

std::string Chat(const std::string& phone) { return phone + "@s.whatsapp.net"; }

std::string MessageEvent(const std::string& phone, const std::string& id, const std::string& text) {
  return support::MessageEventJson{.sender = Chat(phone), .text = text, .id = id}.Json();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class QueuedDelivery : public support::DeliveryTest {
 protected:
  support::ServiceOptions Queued(std::map<std::string, std::optional<std::string>> more = {}) const {
    more.emplace("DELIVERY", "queue");
    return Options(std::move(more));
  }

  // What the gateway saw of one chat, in arrival order: "avatar" for each
  // run's avatar request, the text for each text sent to it.
  std::vector<std::string> ChatSteps(const std::string& phone) const {
    std::vector<std::string> steps;
    for (const auto& r : gateway.Requests()) {
      if (r.path == "/user/avatar" && r.body.find(Chat(phone)) != std::string::npos) steps.emplace_back("avatar");
      if (r.path == "/chat/send/text" && r.body.find(Chat(phone)) != std::string::npos) {
        steps.emplace_back(r.body.find(kOffAck) != std::string::npos ? "off" : "on");
      }
    }
    return steps;
  }

  // The contact list is each run's last step.
  bool WaitForContactLists(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (ContactLists() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The rows once they are as expected, or as they are after the time: a
  // row is marked a moment after its run's last request.
  std::string QueueRowsBecome(const std::string& expected, std::chrono::milliseconds timeout = 5s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string rows = QueueRows();
    while (rows != expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      rows = QueueRows();
    }
    return rows;
  }

  // The queue's rows, "message_id state" in arrival order.
  std::string QueueRows() const {
    std::string rows;
    for (const auto& row : dbs->QueryContacts("SELECT message_id, state FROM message_queue ORDER BY id")) {
      rows += *row[0] + " " + *row[1] + "\n";
    }
    return rows;
  }
};

// Three quick messages from one chat run one after another, each to its end
// before the next one's first step; a repeat is answered and not queued; a
// second chat's message runs beside them, not after them.
TEST_F(QueuedDelivery, AnswersAtOnceAndRunsAChatsMessagesInArrivalOrder) {
  support::Service service(Queued());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string a = "18095550301";
  const std::string b = "18095550302";
  const std::vector<std::string> events = {MessageEvent(a, "3EB1A1", "on 1"), MessageEvent(a, "3EB1A2", "off 2"),
                                           MessageEvent(a, "3EB1A3", "on 3")};
  for (const auto& event : events) {
    const support::Reply reply = support::PostEvent(event);
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(support::PostEvent(events[1]).status, 200) << "a repeat";
  // Before the other chat's message, whose reply may be sent as soon as it
  // is stored: this chat's second reply waits for its first run's pause.
  EXPECT_LT(gateway.Sent().size(), 2u) << "every reply came before the dialogues ran";
  EXPECT_EQ(support::PostEvent(MessageEvent(b, "3EB1B1", "off 9")).status, 200);

  ASSERT_TRUE(WaitForContactLists(4, 30s)) << "each run asks for the contact list at its end";
  EXPECT_EQ(ChatSteps(a), (std::vector<std::string>{"avatar", "on", "avatar", "off", "avatar", "on"}));
  const auto sent = gateway.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].recipient, Chat(a)) << "the other chat's reply does not wait for this chat's queue";
  EXPECT_EQ(sent[3].body, std::string(kOnAck));
  EXPECT_EQ(Runs(), 4u);
  const std::string out = service.Stdout();
  EXPECT_EQ(Count(out, "Repeated delivery, not run again: message 3EB1A2 in chat " + Chat(a)), 1u) << out;
  EXPECT_EQ(Count(out, "Event Message -> "), 4u) << out;
  EXPECT_EQ(QueueRowsBecome("3EB1A1 done\n3EB1A2 done\n3EB1A3 done\n3EB1B1 done\n"), "3EB1A1 done\n3EB1A2 done\n3EB1A3 done\n3EB1B1 done\n");

  const std::string metrics = support::Fetch("GET", "/metrics").body;
  EXPECT_NE(metrics.find("velomar_messages_answered_total 4"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("velomar_queue_ready_messages"), std::string::npos) << metrics;
}

// Each message posted to both instances at the same moment: stored once,
// run once, by whichever instance's worker claimed it.
TEST_F(QueuedDelivery, TwoInstancesSharingTheDatabaseRunEachMessageOnce) {
  support::Service one(Queued());
  support::Service two(Queued());
  ASSERT_TRUE(one.Start()) << one.Stderr();
  ASSERT_TRUE(two.Start()) << two.Stderr();
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) {
    const std::string event = MessageEvent("1809555031" + std::to_string(i), "3EB1C" + std::to_string(i), "on 1");
    auto first = std::async(std::launch::async, [&] { return support::PostEvent(event).status; });
    auto second = std::async(std::launch::async, [&] { return support::PostEvent(event, {}, two.Port()).status; });
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
  }
  ASSERT_TRUE(WaitForContactLists(kMessages, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gateway.Sent().size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(Runs(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(Count(one.Stdout() + two.Stdout(), "Repeated delivery, not run again: "),
            static_cast<std::size_t>(kMessages));
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM message_queue WHERE state = 'done'")[0][0],
            std::to_string(kMessages));
}

// Killed in the middle of a dialogue's pause: the message keeps its lease
// until it ends, then runs again from its start (its first text is sent
// twice: at least once); the chat's next message waits behind it and runs
// once.
TEST_F(QueuedDelivery, AMessageInFlightOnAKilledInstanceRunsAgainAfterItsLease) {
  const auto options = Queued({{"QUEUE_LEASE", "5s"}});
  const std::string phone = "18095550321";
  {
    support::Service doomed(options);
    ASSERT_TRUE(doomed.Start()) << doomed.Stderr();
    ASSERT_EQ(support::PostEvent(MessageEvent(phone, "3EB1D1", "on 1")).status, 200);
    ASSERT_EQ(support::PostEvent(MessageEvent(phone, "3EB1D2", "off 2")).status, 200);
    ASSERT_TRUE(gateway.WaitForSent(1, 10s));
    ASSERT_EQ(kill(doomed.Pid(), SIGKILL), 0);
    ASSERT_TRUE(doomed.Wait().has_value());
  }
  EXPECT_EQ(ContactLists(), 0u) << "killed before the first message's end";
  EXPECT_EQ(QueueRows(), "3EB1D1 queued\n3EB1D2 queued\n");

  support::Service again(options);
  ASSERT_TRUE(again.Start()) << again.Stderr();
  ASSERT_TRUE(WaitForContactLists(2, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ChatSteps(phone), (std::vector<std::string>{"avatar", "on", "avatar", "on", "avatar", "off"}));
  EXPECT_EQ(ContactLists(), 2u);
  EXPECT_EQ(QueueRowsBecome("3EB1D1 done\n3EB1D2 done\n"), "3EB1D1 done\n3EB1D2 done\n");
}

// The database out of reach, from the start (the queue's table is not made
// yet) or stopped while the service runs: the webhook answers 503 (nothing
// acknowledged that is not stored); the gateway delivers again, and once
// the database is back the message is stored and run, once.
TEST_F(QueuedDelivery, DatabaseOutOfReachIsAnswered503AndTheNextAttemptIsStored) {
  for (const bool down_at_start : {true, false}) {
    SCOPED_TRACE(down_at_start ? "down at start" : "stopped while running");
    auto server = support::MariaDb::StartPrivate();
    const auto own = server->NewDatabases();
    support::FakeGateway own_gateway;
    auto options = Queued({{"CONTACTS_DSN", own->ContactsDsn("timeout=2s")},
                           {"TRACKING_DSN", own->TrackingDsn("timeout=2s")},
                           {"GATEWAY_URL", own_gateway.URL()}});
    if (down_at_start) server->Stop();
    support::Service service(options);
    ASSERT_TRUE(service.Start()) << service.Stderr();
    if (!down_at_start) server->Stop();

    const std::string event = MessageEvent("18095550331", "3EB1E1", "on 1");
    const support::Reply refused = support::PostEvent(event);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "can't store message\n");
    EXPECT_TRUE(service.WaitForStdout("Message not stored, answered 503 for the gateway to deliver it again: "))
        << service.Stdout();

    // The gateway's attempts go on beside; the server is started again
    // from this thread, which owns it (it ends with the thread that
    // started it).
    auto delivered = std::async(std::launch::async, [&] {
      return support::DeliverLikeGateway(event, {.timeout = 10s, .retries = 5, .base_delay = 1s});
    });
    std::this_thread::sleep_for(2s);
    server->Start();
    const auto attempts = delivered.get();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.back().reply.status, 200) << service.Stdout();
    for (std::size_t i = 0; i + 1 < attempts.size(); ++i) EXPECT_EQ(attempts[i].reply.status, 503);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (own_gateway.Requests("/user/contacts").empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(own_gateway.Sent().size(), 1u) << service.Stdout();
    EXPECT_EQ(own->QueryContacts("SELECT COUNT(*) FROM message_queue")[0][0], "1");
  }
}

// A run that ends in a transport failure is retried after the configured
// delays; one whose every run fails is marked failed after the last, with
// one line, and not run again.
TEST_F(QueuedDelivery, TransportFailuresAreRetriedAfterTheDelaysThenMarkedFailed) {
  const std::string recovers = "18095550341";
  const std::string never = "18095550342";
  std::atomic<int> recovering_avatars{0};
  gateway.SetScenario([&](const support::GatewayRequest& r) -> std::optional<support::GatewayAnswer> {
    if (r.path != "/user/avatar") return std::nullopt;
    if (r.body.find(Chat(never)) != std::string::npos) return support::GatewayAnswer::Drop();
    if (r.body.find(Chat(recovers)) != std::string::npos && recovering_avatars++ < 2) {
      return support::GatewayAnswer::Drop();
    }
    return std::nullopt;
  });
  support::Service service(Queued({{"QUEUE_RETRY_DELAYS", "1s,2s"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(support::PostEvent(MessageEvent(recovers, "3EB1F1", "on 1")).status, 200);
  ASSERT_EQ(support::PostEvent(MessageEvent(never, "3EB1F2", "on 1")).status, 200);

  const std::string failed = "Queued message failed after its last retry, not run again: message 3EB1F2 in chat " +
                             Chat(never) + "\n";
  ASSERT_TRUE(service.WaitForStdout(failed, 30s)) << service.Stdout();
  ASSERT_TRUE(gateway.WaitForSent(1, 15s));
  std::this_thread::sleep_for(1500ms);

  for (const auto& phone : {recovers, never}) {
    SCOPED_TRACE(phone);
    // A run's start: its first avatar request. libcurl sends a GET whose
    // kept-alive connection turns out dead again at once on a fresh one,
    // so one run may make two requests in a row.
    std::vector<std::chrono::steady_clock::time_point> runs;
    for (const auto& r : gateway.Requests("/user/avatar")) {
      if (r.body.find(Chat(phone)) == std::string::npos) continue;
      if (runs.empty() || r.time - runs.back() > 500ms) runs.push_back(r.time);
    }
    ASSERT_EQ(runs.size(), 3u) << "the first run and one per delay";
    EXPECT_GE(runs[1] - runs[0], 1s);
    EXPECT_GE(runs[2] - runs[1], 2s);
  }
  EXPECT_EQ(gateway.Sent().size(), 1u);
  EXPECT_EQ(Count(service.Stdout(), failed), 1u);
  EXPECT_EQ(Count(service.Stdout(), "Queued message's gateway call failed: message 3EB1F2 in chat " + Chat(never) + ": "),
            3u)
      << service.Stdout();
  EXPECT_EQ(service.Stdout().find("0123456789abcdef0123456789abcdef"), std::string::npos) << "the token is masked";
  EXPECT_EQ(QueueRowsBecome("3EB1F1 done\n3EB1F2 failed\n"), "3EB1F1 done\n3EB1F2 failed\n");
  const std::string metrics = support::Fetch("GET", "/metrics").body;
  EXPECT_NE(metrics.find("velomar_gateway_transport_failures_total 5"), std::string::npos) << metrics;
}

// SIGTERM while a message runs: the run ends as usual before the process
// does. With a drain limit shorter than the dialogue, the message is handed
// back and the next instance runs it at once, without waiting for a lease.
TEST_F(QueuedDelivery, AStopFinishesOrHandsBackWhatItHolds) {
  const struct {
    const char* name;
    const char* drain;
    const char* row_after_stop;
    std::size_t lists_after_stop;
  } cases[] = {
      {"finished within the drain limit", "60s", "3EB1G0 done\n", 1},
      {"handed back at the drain limit", "1s", "3EB1G1 queued\n", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dbs = support::SharedMariaDb().NewDatabases();
    const std::string id = "3EB1G" + std::to_string(n++);
    const std::size_t lists_before = ContactLists();
    const std::size_t sent_before = gateway.Sent().size();
    // A lease long enough that only a hand-back lets the next instance run
    // the message within this test.
    const auto options = Queued({{"DRAIN_TIMEOUT", c.drain}, {"QUEUE_LEASE", "10m"}});
    {
      support::Service service(options);
      ASSERT_TRUE(service.Start()) << service.Stderr();
      ASSERT_EQ(support::PostEvent(MessageEvent("18095550351", id, "on 1")).status, 200);
      ASSERT_TRUE(gateway.WaitForSent(sent_before + 1, 10s));
      ASSERT_EQ(kill(service.Pid(), SIGTERM), 0);
      EXPECT_EQ(service.Wait(15s), 0);
    }
    EXPECT_EQ(ContactLists() - lists_before, c.lists_after_stop);
    EXPECT_EQ(QueueRows(), c.row_after_stop);
    if (c.lists_after_stop == 1) continue;

    support::Service next(options);
    ASSERT_TRUE(next.Start()) << next.Stderr();
    ASSERT_TRUE(WaitForContactLists(lists_before + 1, 15s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(QueueRowsBecome(id + " done\n"), id + " done\n");
  }
}

}  // namespace queue_delivery_test
