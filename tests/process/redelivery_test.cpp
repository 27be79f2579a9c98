// Each chat message answered once, through the real binary, a real MariaDB
// and the stand-in gateway: a gateway that gives up waiting and delivers
// again, identical deliveries at once, a repeat after a restart and on a
// second instance sharing the database, a transport failure followed by the
// gateway's next attempt, the database out of reach, records that outlive
// their window; and the health check.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/delivery_fixture.hpp"
#include "support/fake_gateway.hpp"
#include "support/gateway_delivery.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/paths.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace redelivery_test {

using namespace std::chrono_literals;

// The start of a printed line. Tests look for it to tell whether the service is using the shared
// table or its own memory.
constexpr const char* kProcessOnly =
    "Deliveries table not usable, repeated deliveries are caught within this process only: ";

// A chat message from `phone`; an empty id leaves the "ID" key out.
// An empty ID: an event without one.
std::string MessageEvent(const std::string& phone, const std::string& id, const std::string& text) {
  return support::MessageEventJson{.sender = support::Address(phone), .text = text, .id = id}.Json();
}

// The whole line with its newline, so a match also proves that nothing follows the chat address.
std::string RepeatLine(const std::string& phone, const std::string& id) {
  return "Repeated delivery, not run again: message " + id + " in chat " + phone + "@s.whatsapp.net\n";
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using Redelivery = support::DeliveryTest;

// The gateway waits 2 s here (30 s in real life) while "on 5" holds its
// reply through a 4-second pause: it gives up, delivers again and gets an
// empty 200 at once, and the user gets the dialogue once.
TEST_F(Redelivery, GatewayThatGivesUpWaitingGetsTheRepeatAnsweredAndTheDialogueRunsOnce) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string event = MessageEvent("18095550201", "3EB0A1", "on 5");

  const auto attempts = support::DeliverLikeGateway(event, {.timeout = 2s, .retries = 3, .base_delay = 500ms});
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].reply.status, 0) << "the first attempt waits through the dialogue's pause";
  EXPECT_EQ(attempts[1].reply.status, 200) << attempts[1].reply.error;
  EXPECT_EQ(attempts[1].reply.body, "");

  ASSERT_TRUE(gateway.WaitForRequests(4, 15s)) << "the first delivery runs to its end";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.Sent().size(), 1u);
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(ContactLists(), 1u);
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM contactos")[0][0], "1");
  const std::string out = service.Stdout();
  EXPECT_EQ(Count(out, RepeatLine("18095550201", "3EB0A1")), 1u) << out;
  EXPECT_EQ(Count(out, "Event Message -> "), 1u) << "a repeat prints its one line only\n" << out;
}

// A message is known by its chat and id, not its text: four posts share 3EB0B2, and a fifth has
// the same text under 3EB0B3.
TEST_F(Redelivery, IdenticalDeliveriesAtOnceRunOnceAndANewMessageWithTheSameTextRuns) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string phone = "18095550202";
  const std::string event = MessageEvent(phone, "3EB0B2", "on 5");

  std::vector<std::future<support::Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&event] { return support::PostEvent(event); }));
  }
  replies.push_back(std::async(std::launch::async,
                               [&] { return support::PostEvent(MessageEvent(phone, "3EB0B3", "on 5")); }));
  // Waits for all five replies before anything is counted. The repeats get 200 as well, so the
  // status alone does not tell which post ran.
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);

  EXPECT_EQ(gateway.Sent().size(), 2u) << "one reply per message";
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(ContactLists(), 2u);
  // Four identical posts less the one that ran leave three repeats, whichever of them came first.
  EXPECT_EQ(Count(service.Stdout(), RepeatLine(phone, "3EB0B2")), 3u) << service.Stdout();
  EXPECT_EQ(DeliveryRows(), phone + "@s.whatsapp.net 3EB0B2\n" + phone + "@s.whatsapp.net 3EB0B3\n");
}

TEST_F(Redelivery, RepeatAfterARestartRunsNothing) {
  const std::string event = MessageEvent("18095550203", "3EB0C3", "Hola ");
  {
    // The inner scope destroys this instance before the next is started, so nothing held in its
    // memory can explain the repeat being caught.
    support::Service first(Options());
    ASSERT_TRUE(first.Start()) << first.Stderr();
    ASSERT_EQ(support::PostEvent(event).status, 200);
  }
  ASSERT_EQ(Runs(), 1u);

  support::Service again(Options());
  ASSERT_TRUE(again.Start()) << again.Stderr();
  const support::Reply reply = support::PostEvent(event);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // The gateway belongs to the fixture and counts across both instances, so 1 is still the first
  // instance's run.
  EXPECT_EQ(Runs(), 1u);
  EXPECT_EQ(ContactLists(), 1u);
  const std::string out = again.Stdout();
  EXPECT_NE(out.find(RepeatLine("18095550203", "3EB0C3")), std::string::npos) << out;
  EXPECT_EQ(out.find("Event Message -> "), std::string::npos) << out;
  // Without this line the service had the table in use, which is where the record of the first
  // delivery came from.
  EXPECT_EQ(out.find(kProcessOnly), std::string::npos) << out;
}

TEST_F(Redelivery, TwoInstancesSharingTheDatabaseRunEachMessageOnce) {
  support::Service one(Options());
  support::Service two(Options());
  ASSERT_TRUE(one.Start()) << one.Stderr();
  ASSERT_TRUE(two.Start()) << two.Stderr();
  ASSERT_NE(two.Port(), one.Port());

  // After the first instance answered.
  const std::string first = MessageEvent("18095550204", "3EB0D0", "Hola ");
  ASSERT_EQ(support::PostEvent(first).status, 200);
  // The port picks the second instance, which did not see the first delivery and can know of it
  // through the database alone.
  EXPECT_EQ(support::PostEvent(first, {}, two.Port()).status, 200);
  EXPECT_NE(two.Stdout().find(RepeatLine("18095550204", "3EB0D0")), std::string::npos) << two.Stdout();
  EXPECT_EQ(Runs(), 1u);

  // Racing: each message posted to both instances at the same moment.
  constexpr int kMessages = 8;
  // Both replies are awaited inside the loop, so just the two copies of one message race. That
  // also keeps `event` alive for the lambdas that refer to it.
  for (int i = 1; i <= kMessages; ++i) {
    const std::string event = MessageEvent("18095550204", "3EB0D" + std::to_string(i), "Hola ");
    auto a = std::async(std::launch::async, [&] { return support::PostEvent(event).status; });
    auto b = std::async(std::launch::async, [&] { return support::PostEvent(event, {}, two.Port()).status; });
    EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(b.get(), 200);
  }
  EXPECT_EQ(Runs(), 1u + kMessages);
  EXPECT_EQ(ContactLists(), 1u + kMessages);
  // Either instance may lose a race, so the outputs are joined before counting: one repeat from
  // the first part and eight from the races make nine.
  EXPECT_EQ(Count(one.Stdout() + two.Stdout(), "Repeated delivery, not run again: "), 1u + kMessages);
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM deliveries")[0][0], std::to_string(1 + kMessages));
}

// The avatar request's connection is dropped once: the delivery ends
// without a reply and is forgotten, so the gateway's next attempt runs it.
TEST_F(Redelivery, TransportFailureIsForgottenAndTheNextAttemptRuns) {
  std::atomic<int> avatar_requests{0};
  gateway.SetScenario([&](const support::GatewayRequest& r) -> std::optional<support::GatewayAnswer> {
    if (r.path == "/user/avatar" && avatar_requests++ == 0) return support::GatewayAnswer::Drop();
    return std::nullopt;
  });
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string event = MessageEvent("18095550205", "3EB0E5", "on 5");

  const auto attempts = support::DeliverLikeGateway(event, {.timeout = 20s, .retries = 2, .base_delay = 500ms});
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].reply.status, 0) << "no reply to the failed delivery";
  EXPECT_EQ(attempts[1].reply.status, 200) << attempts[1].reply.error;
  EXPECT_EQ(gateway.Sent().size(), 1u);
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM contactos")[0][0], "1");
  EXPECT_NE(service.Stderr().find(" http: panic serving 127.0.0.1:"), std::string::npos) << service.Stderr();
  EXPECT_EQ(service.Stdout().find("Repeated delivery"), std::string::npos) << service.Stdout();

  // Once run to its end, it is remembered again.
  EXPECT_EQ(support::PostEvent(event).status, 200);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(gateway.Sent().size(), 1u);
  EXPECT_EQ(DeliveryRows(), "18095550205@s.whatsapp.net 3EB0E5\n");
}

TEST_F(Redelivery, WithoutTheTableRepeatsAreCaughtWithinTheProcess) {
  auto& server = support::SharedMariaDb();
  const std::string user = "velomar_nocreate";
  // MariaDB keeps a name at '%' and at 'localhost' as separate accounts, so both are made and
  // granted. They may read and write rows but not create a table. IF NOT EXISTS tolerates accounts
  // left by a run that stopped before the DROP at the end.
  server.Exec("", "CREATE USER IF NOT EXISTS '" + user + "'@'%' IDENTIFIED BY 'n0create'; CREATE USER IF NOT EXISTS '" + user +
                      "'@'localhost' IDENTIFIED BY 'n0create'; GRANT SELECT, INSERT, UPDATE, DELETE ON `" +
                      dbs->Contacts() + "`.* TO '" + user + "'@'%', '" + user + "'@'localhost'");
  const std::string no_create = server.Dsn(user, "n0create", dbs->Contacts());
  // The case with the table made by hand must stay last: nothing in the loop drops the table, so a
  // later case without CREATE would find it.
  const struct {
    const char* name;
    std::string contacts_dsn;
    bool table_made_by_hand;
    bool shared;  // the table is used
  } cases[] = {
      {"database out of reach", "velomar:x@tcp(127.0.0.1:1)/contactos?timeout=2s", false, false},
      {"account without CREATE", no_create, false, false},
      {"account without CREATE, table made from schema/", no_create, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.table_made_by_hand) {
      std::ifstream schema(support::SourceDir() / "schema" / "deliveries.sql");
      std::ostringstream text;
      text << schema.rdbuf();
      // Made through the fixture, since the restricted account has no right to create it.
      dbs->ExecContacts(text.str());
    }
    // A new id for each case, 3EB0F1 to 3EB0F3, so a record from an earlier case cannot turn this
    // message into a repeat.
    const std::string event = MessageEvent("18095550206", "3EB0F" + std::to_string(++n), "Hola ");
    // The gateway's count carries on over the cases, so the checks are made against this starting
    // value.
    const std::size_t runs = Runs();
    {
      support::Service service(Options({{"CONTACTS_DSN", c.contacts_dsn}}));
      ASSERT_TRUE(service.Start()) << service.Stderr();
      // Compares two truths: the warning must be there when the table is not usable and absent
      // when it is.
      EXPECT_EQ(service.Stdout().find(kProcessOnly) != std::string::npos, !c.shared) << service.Stdout();
      EXPECT_EQ(support::PostEvent(event).status, 200);
      EXPECT_EQ(support::PostEvent(event).status, 200);
      // One run in all three cases: with or without the table, the running process catches the
      // repeat.
      EXPECT_EQ(Runs(), runs + 1);
      EXPECT_NE(service.Stdout().find(RepeatLine("18095550206", "3EB0F" + std::to_string(n))), std::string::npos)
          << service.Stdout();
      EXPECT_EQ(service.Stdout().find("contacts-secret"), std::string::npos);
      // The warning carries the reason after its prefix, and that text must not give away the
      // account's password.
      EXPECT_EQ(service.Stdout().find("n0create"), std::string::npos);
    }
    // Only the table outlives the process.
    support::Service restarted(Options({{"CONTACTS_DSN", c.contacts_dsn}}));
    ASSERT_TRUE(restarted.Start()) << restarted.Stderr();
    EXPECT_EQ(support::PostEvent(event).status, 200);
    // With the table the restarted process still knows the message and the count stays at runs +
    // 1. Without it the memory went with the old process, so the message runs a second time.
    EXPECT_EQ(Runs(), runs + (c.shared ? 1 : 2));
  }
  // Accounts belong to the shared server and not to this test's databases, so they are removed by
  // hand.
  server.Exec("", "DROP USER '" + user + "'@'%', '" + user + "'@'localhost'");
}

TEST_F(Redelivery, AMessageWithoutAnIdIsNeverARepeat) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string event = MessageEvent("18095550207", "", "Hola ");
  EXPECT_EQ(support::PostEvent(event).status, 200);
  EXPECT_EQ(support::PostEvent(event).status, 200);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(service.Stdout().find("Repeated delivery"), std::string::npos);
  // Nothing is stored for a message without an id; a row with an empty id would make the chat's
  // next such message look like a repeat.
  EXPECT_EQ(DeliveryRows(), "");
}

// Records older than the window are removed (by the next message after the
// housekeeping period, here the window itself) and the message runs again.
TEST_F(Redelivery, RecordsGoAfterTheWindow) {
  support::Service service(Options({{"REDELIVERY_WINDOW", "2s"}}));
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string old_event = MessageEvent("18095550208", "3EB0AA", "Hola ");
  ASSERT_EQ(support::PostEvent(old_event).status, 200);
  ASSERT_EQ(support::PostEvent(old_event).status, 200);
  ASSERT_EQ(Runs(), 1u) << "a repeat within the window";
  // Past the window by more than the table's one-second resolution.
  std::this_thread::sleep_for(3500ms);
  // The removal happens while a message is handled, so a new one is needed to set it off. Waiting
  // alone is not what the test relies on.
  ASSERT_EQ(support::PostEvent(MessageEvent("18095550208", "3EB0AB", "Hola ")).status, 200);
  EXPECT_EQ(DeliveryRows(), "18095550208@s.whatsapp.net 3EB0AB\n");
  ASSERT_EQ(support::PostEvent(old_event).status, 200);
  // The old message, the new one and the old one again make three; the repeat within the window
  // did not run.
  EXPECT_EQ(Runs(), 3u);
}

// Uses no delivery fixture: the service starts with its default options, and this test sets up
// neither a gateway nor a database.
TEST(HealthCheck, AnswersOkWhileServing) {
  support::Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const support::Reply get = support::Fetch("GET", "/healthz");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");
  EXPECT_EQ(get.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(support::Fetch("HEAD", "/healthz").status, 200);
  // A known path with the wrong method gives 405, while a longer path below it gives 404, so the
  // route matches the exact path.
  EXPECT_EQ(support::Fetch("POST", "/healthz").status, 405);
  EXPECT_EQ(support::Fetch("GET", "/healthz/more").status, 404);
}

}  // namespace redelivery_test
