// The health checks through the real binary: /readyz answers 200 only when
// both databases let the service in (and in queue mode the queue's tables
// can be used), from checks made in the background; /healthz answers at
// once whatever else goes on, the dialogue cap included; while the service
// drains, both answer 503, also to requests pipelined behind a held one.
// In queue mode, a contacts database that freezes gets the webhook's 503
// within the storing deadline, well before the gateway gives up.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/delivery_fixture.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/raw_client.hpp"
#include "support/service.hpp"

namespace health_test {

using namespace std::chrono_literals;

// A chat message; "on 5" holds its reply through one 4-second pause.
std::string Message(const std::string& phone, const std::string& id, const std::string& text = "on 5") {
  const std::string chat = phone + "@s.whatsapp.net";
  return R"({"type":"Message","event":{"Info":{"Chat":")" + chat + R"(","Sender":")" + chat + R"(","ID":")" + id +
         R"(","PushName":"Ana","Timestamp":"2026-12-15T07:30:00Z"},"Message":{"conversation":")" + text + R"("}}})";
}

std::string WithWrongPassword(std::string dsn, std::string_view password) {
  return dsn.replace(dsn.find(password), password.size(), "not-the-password");
}

// Asks /readyz until the status is the one wanted, from checks that have
// run (they run every few seconds); the last reply.
support::Reply ReadyzUntil(long status, std::chrono::seconds most = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  support::Reply reply;
  do {
    reply = support::Fetch("GET", "/readyz", "", {}, 5s);
    if (reply.status == status && reply.body.find("not checked yet") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

using Health = support::DeliveryTest;

TEST_F(Health, ReadyOnlyWhenEveryDatabaseLetsTheServiceIn) {
  const std::string tracking_wrong = WithWrongPassword(dbs->TrackingDsn(), support::kTrackingPassword);
  const std::string contacts_wrong = WithWrongPassword(dbs->ContactsDsn(), support::kContactsPassword);
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    long status;
    std::string body;
  } cases[] = {
      {"both let in", {}, 200, "ok"},
      {"both let in, queue mode", {{"DELIVERY", "queue"}}, 200, "ok"},
      {"tracking password wrong", {{"TRACKING_DSN", tracking_wrong}}, 503,
       "tracking database: Error 1045 (28000): Access denied for user 'zel_reader'@'127.0.0.1' (using password: "
       "YES)\n"},
      {"contacts password wrong, queue mode", {{"CONTACTS_DSN", contacts_wrong}, {"DELIVERY", "queue"}}, 503,
       "contacts database: Error 1045 (28000): Access denied for user 'velomar_book'@'127.0.0.1' (using password: "
       "YES)\nmessage queue: Error 1045 (28000): Access denied for user 'velomar_book'@'127.0.0.1' (using "
       "password: YES)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Service service(Options(c.env));
    ASSERT_TRUE(service.Start()) << service.Stderr();
    const support::Reply ready = ReadyzUntil(c.status);
    EXPECT_EQ(ready.status, c.status);
    EXPECT_EQ(ready.body, c.body);
    EXPECT_EQ(ready.Header("content-type"), "text/plain; charset=utf-8");
    const support::Reply live = support::Fetch("GET", "/healthz", "", {}, 5s);
    EXPECT_EQ(live.status, 200) << "alive all the same";
    EXPECT_EQ(live.body, "ok");
  }
}

TEST_F(Health, QueueTablesThatCannotBeReadAreNotReady) {
  support::Service service(Options({{"DELIVERY", "queue"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(ReadyzUntil(200).status, 200);
  // In the table's place, something the service can neither use nor make
  // again.
  dbs->ExecContacts("DROP TABLE message_queue; CREATE VIEW message_queue AS SELECT 1 AS x");
  const support::Reply ready = ReadyzUntil(503);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body.rfind("message queue: Error 1054 (42S22): Unknown column 'id'", 0), 0u) << ready.body;
  EXPECT_EQ(std::count(ready.body.begin(), ready.body.end(), '\n'), 1) << ready.body;
}

// The contacts database on a server of its own, frozen (SIGSTOP) while the
// service runs in queue mode. Its connections wait for an answer longer
// than the gateway does, so that only the storing deadline can answer in
// time.
TEST_F(Health, AFrozenDatabaseIsNotReadyAndTheQueueAnswers503InTime) {
  auto server = support::MariaDb::StartPrivate();
  const auto own = server->NewDatabases();
  support::Service service(Options(
      {{"CONTACTS_DSN", own->ContactsDsn("timeout=10s&readTimeout=60s&writeTimeout=60s")}, {"DELIVERY", "queue"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(ReadyzUntil(200).status, 200);

  server->Pause();
  const auto frozen_at = std::chrono::steady_clock::now();
  // Posted as the gateway does, which gives up after 30 s.
  auto stored = std::async(std::launch::async, [] {
    return support::PostEvent(Message("18095550401", "3EB1R1"), {}, 0);
  });
  const support::Reply not_ready = ReadyzUntil(503);
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_NE(not_ready.body.find("contacts database: "), std::string::npos) << not_ready.body;
  EXPECT_EQ(not_ready.body.find("tracking database"), std::string::npos) << not_ready.body;
  EXPECT_EQ(support::Fetch("GET", "/healthz", "", {}, 2s).status, 200) << "liveness does not wait for a database";

  const support::Reply reply = stored.get();
  EXPECT_EQ(reply.status, 503) << reply.error;
  EXPECT_EQ(reply.body, "can't store message\n");
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 30s) << "before the gateway gives up";
  EXPECT_TRUE(service.WaitForStdout(
      "Message not stored, answered 503 for the gateway to deliver it again: no answer from the database "
      "within 10 s\n"))
      << service.Stdout();

  server->Resume();
  EXPECT_EQ(ReadyzUntil(200, 30s).status, 200);
  // The gateway's next attempt is answered, and the message runs once.
  EXPECT_EQ(support::PostEvent(Message("18095550401", "3EB1R1")).status, 200);
  EXPECT_TRUE(gateway.WaitForSent(1, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Runs(), 1u) << service.Stdout();
}

TEST_F(Health, LivenessIsAnsweredAtTheDialogueCap) {
  support::Service service(Options({{"MAX_DIALOGUES", "1"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  auto first = std::async(std::launch::async, [] { return support::PostEvent(Message("18095550411", "3EB1C1")); });
  ASSERT_TRUE(gateway.WaitForSent(1, 15s)) << "the first dialogue is in its pause";
  // At the cap: a second dialogue waits for its turn...
  auto second = std::async(std::launch::async, [] { return support::PostEvent(Message("18095550412", "3EB1C2")); });
  // ...while the health checks are answered at once, on new connections.
  const support::Reply live = support::Fetch("GET", "/healthz", "", {}, 2s);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok");
  EXPECT_NE(support::Fetch("GET", "/readyz", "", {}, 2s).status, 0);
  EXPECT_EQ(gateway.Sent().size(), 1u) << "the second has not begun";
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(gateway.Sent().size(), 2u);
}

TEST_F(Health, WhileDrainingBothAnswer503EvenBehindAHeldRequest) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(ReadyzUntil(200).status, 200);
  const std::string event = "jsondata=" + support::FormEncode(Message("18095550421", "3EB1D1"));
  support::RawClient client;
  // A held dialogue with two health checks pipelined behind it.
  client.Send("POST " + support::WebhookTarget() + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(event.size()) + "\r\n\r\n" + event +
              "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gateway.WaitForSent(1, 15s)) << "the dialogue is in its pause";
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  client.Read("", 20s);
  const std::string& got = client.Received();
  EXPECT_TRUE(client.Closed());
  const auto second = got.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << got;
  const auto third = got.find("HTTP/1.1 ", second + 1);
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK") << "the held dialogue's reply";
  EXPECT_EQ(StatusLine(got.substr(second)), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(got.substr(second, third - second).ends_with("\r\n\r\nstopping")) << got;
  EXPECT_EQ(StatusLine(got.substr(third)), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(got.substr(third).find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nstopping")) << got;
  EXPECT_EQ(service.Wait(15s), 0);
}

}  // namespace health_test
