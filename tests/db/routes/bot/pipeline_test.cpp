// Chat messages' steps on one event loop, as the server runs them, while
// the contacts database hangs (its server frozen with SIGSTOP): the
// messages that wait for it wait, and nothing else does. A dialogue already
// under way keeps its pauses and asks the tracking database (another
// server) as usual, and ends, while more messages than the contacts
// database has threads wait for it; once it answers again they all run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conn/querys.hpp"
#include "functions/functions.hpp"
#include "platform/mysql/database.hpp"
#include "routes/bot/pipeline.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/mariadb.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::asio::awaitable;

// The gateway as the steps see it, answering at once; it records the texts
// and lets the test act on each one as it is sent.
class Recorder : public routes::Messenger {
 public:
  struct Text {
    std::string to;
    std::string body;
    Clock::time_point at;
  };
  awaitable<void> SendMsg(const std::string& phone, const std::string& text) override {
    texts.push_back({phone, text, Clock::now()});
    if (on_send) on_send(texts.back());
    co_return;
  }
  awaitable<void> GetAvatar(const std::string&) override { co_return; }
  awaitable<void> GetContactos(const std::string& chat) override {
    contact_lists.push_back(chat);
    co_return;
  }

  std::vector<Text> texts;
  std::vector<std::string> contact_lists;
  std::function<void(const Text&)> on_send;
};

routes::MessageInfo Message(const std::string& phone, const std::string& text) {
  routes::MessageInfo m;
  m.Info.Chat = m.Info.Sender = phone + "@s.whatsapp.net";
  m.Info.PushName = "Usuario " + phone;
  m.Message.Conversation = text;
  return m;
}

constexpr auto kPause = 300ms;
// More messages than the contacts database has threads: some wait in the
// queue, the others on a frozen connection.
constexpr std::size_t kWaiting = platform::mysql::kMaxOpen + 8;

TEST(FrozenDatabase, HoldsOnlyTheMessagesThatWaitForIt) {
  // The tracking database on the shared server, the contacts database on a
  // server of this test's own, which it freezes.
  const auto tracking_dbs = support::SharedMariaDb().NewDatabases();
  tracking_dbs->ExecTracking("INSERT INTO tc_users (id, name, phone) VALUES (1, 'Ana', '18095550001')");
  tracking_dbs->ExecTracking(
      "INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) "
      "VALUES (12, 'Camion', '860012', '2023-05-01 12:34:56', NULL)");
  tracking_dbs->ExecTracking("INSERT INTO tc_user_device VALUES (1, 12)");
  const auto contacts_server = support::MariaDb::StartPrivate();
  const auto contacts_dbs = contacts_server->NewDatabases();

  const platform::mysql::Database tracking_db(platform::mysql::DB::Open(tracking_dbs->TrackingDsn()).first);
  const platform::mysql::Database contacts_db(platform::mysql::DB::Open(contacts_dbs->ContactsDsn()).first);
  const functions::Tracking tracking(tracking_db);
  const conn::ContactBook contacts(contacts_db);
  Recorder gateway;
  const routes::MessageSteps steps{
      .tracking = tracking,
      .contacts = contacts,
      .gateway = gateway,
      .pause = [] { return routes::TimerPause(kPause); },
      .maps_search_url = "https://www.google.com",
  };

  const routes::Pipeline pipeline(steps);

  // One event loop on this thread, as each of the server's.
  boost::asio::io_context loop{1};
  std::exception_ptr failure;
  auto run = [&](const routes::MessageInfo& m, std::function<void()> done) {
    boost::asio::co_spawn(loop, pipeline.Run(std::make_shared<const routes::MessageInfo>(m)),
                          [&failure, done](std::exception_ptr e) {
      if (e) failure = e;
      done();
    });
  };

  const std::string ana = "18095550001";
  const routes::MessageInfo first = Message(ana, "hola");
  std::vector<routes::MessageInfo> others;
  for (std::size_t i = 0; i < kWaiting; ++i) others.push_back(Message("1809556" + std::to_string(1000 + i), "on 5"));
  std::size_t others_done = 0;
  bool frozen = false;
  std::size_t others_done_while_frozen = 0;
  bool first_done_while_frozen = false;

  // Ana's greeting is the first text: her contact row is written. Now the
  // contacts database freezes, and the other senders' messages come in.
  gateway.on_send = [&](const Recorder::Text&) {
    if (frozen || gateway.texts.size() != 1) return;
    contacts_server->Pause();
    frozen = true;
    for (const auto& m : others) run(m, [&] { ++others_done; });
  };
  support::StdoutCapture quiet;
  run(first, [&] {
    // Ana's dialogue is over: the contacts database answers again.
    first_done_while_frozen = frozen;
    others_done_while_frozen = others_done;
    contacts_server->Resume();
    frozen = false;
  });
  loop.run();
  quiet.Stop();
  if (failure) std::rethrow_exception(failure);

  EXPECT_TRUE(first_done_while_frozen) << "Ana's dialogue waited for the frozen database";
  EXPECT_EQ(others_done_while_frozen, 0u) << "a message ran past the frozen database";
  EXPECT_EQ(others_done, kWaiting);

  // Ana's dialogue in full, her pauses kept, the tracking database asked
  // again after them (the device line).
  std::vector<Recorder::Text> anas;
  for (const auto& t : gateway.texts) {
    if (t.to.rfind(ana, 0) == 0) anas.push_back(t);
  }
  ASSERT_EQ(anas.size(), 7u);
  EXPECT_EQ(anas[0].body, "Hola Ana usted esta registrado con el numero de telefono 18095550001");
  EXPECT_EQ(anas[5].body, "Estos son los dispositivos asociados a su cuenta");
  EXPECT_EQ(anas[6].body, "Nombre -> Camion ID -> 12 Ultima vez visto 2023-05-01 12:34:56");
  for (std::size_t i = 0; i + 2 < anas.size(); ++i) EXPECT_GE(anas[i + 1].at - anas[i].at, kPause) << i;

  // Every other sender was answered and recorded once the database was back.
  EXPECT_EQ(gateway.texts.size(), anas.size() + kWaiting);
  EXPECT_EQ(gateway.contact_lists.size(), kWaiting + 1);
  EXPECT_EQ(contacts_dbs->QueryContacts("SELECT COUNT(*) FROM contactos"),
            (support::DbTable{{std::to_string(kWaiting + 1)}}));
}

}  // namespace
