// Chat messages end to end: the real binary, a real MariaDB with the
// tracking platform's tables, and the stand-in gateway. Dialogues run side
// by side, so the 4-second pauses overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace dialogue_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::SentText;

// Every call is a new message (a message ID of its own): the service runs
// each message once.
std::string MessageEvent(const std::string& sender, const std::string& name, const std::string& text) {
  // The push name ends up as the contact's nombre, so a test can change it to see the stored row
  // updated.
  return support::MessageEventJson{.sender = sender, .text = text, .push_name = name}.Json();
}

using support::Address;

// A service wired to a fresh pair of databases and a stand-in gateway.
class EndToEnd : public ::testing::Test {
 protected:
  // The service is only configured here. Each test starts it itself, after adding its users or,
  // for the gateway that is down, after putting another service in its place. The gateway is a
  // member and so already exists, which is why its URL can go into the settings.
  void SetUp() override {
    support::ClearProxyEnvironment();
    dbs = support::SharedMariaDb().NewDatabases();
    service = std::make_unique<support::Service>(support::ServiceOptions{
        .env = {{"TRACKING_DSN", dbs->TrackingDsn()},
                {"CONTACTS_DSN", dbs->ContactsDsn()},
                {"GATEWAY_URL", gateway.URL()}}});
  }

  // A registered user with devices (name, id, position row or 0, lastupdate).
  struct Device {
    // Position and latitude are tested separately: position 0 stores NULL as positionid, and a
    // null latitude leaves out the position row. Longitude is read only when a latitude is given,
    // so set both or neither. Coordinates are text so that they reach the SQL digit for digit, as
    // the expected map link needs.
    std::string name;
    int id;
    int position;  // 0: never reported
    const char* latitude;
    const char* longitude;
  };
  // Names and coordinates are pasted into the SQL as they are, so a name here must hold no single
  // quote. IDs must be unique within one test; each test has databases of its own.
  void AddUser(int id, const std::string& name, const std::string& phone, const std::vector<Device>& devices) {
    dbs->ExecTracking("INSERT INTO tc_users (id, name, phone) VALUES (" + std::to_string(id) + ", '" + name +
                      "', '" + phone + "')");
    for (const auto& d : devices) {
      const std::string position = d.position ? std::to_string(d.position) : "NULL";
      // The fixed lastupdate is the time that the device listing must repeat. The uniqueid is
      // derived from the ID: device 12 gets 860012.
      dbs->ExecTracking("INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES (" +
                        std::to_string(d.id) + ", '" + d.name + "', '" + std::to_string(860000 + d.id) +
                        "', '2023-05-01 12:34:56', " + position + ")");
      // This row is what ties a device to its user; the "estatus 12" case relies on its absence
      // for Sara.
      dbs->ExecTracking("INSERT INTO tc_user_device VALUES (" + std::to_string(id) + ", " + std::to_string(d.id) + ")");
      if (d.position && d.latitude) {
        dbs->ExecTracking("INSERT INTO tc_positions (id, deviceid, latitude, longitude) VALUES (" +
                          std::to_string(d.position) + ", " + std::to_string(d.id) + ", " + d.latitude + ", " +
                          d.longitude + ")");
      }
    }
  }

  // Texts sent to the phone or to its chat address, in the order sent.
  std::vector<SentText> SentTo(const std::string& phone) const {
    // One dialogue can use both forms of recipient: Ana's greeting goes to the bare number and the
    // rest to her chat address. Matching both keeps the whole dialogue together, and the gateway's
    // order is kept although other dialogues are interleaved with it.
    std::vector<SentText> out;
    for (const auto& t : gateway.Sent()) {
      if (t.recipient == phone || t.recipient == Address(phone)) out.push_back(t);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the service goes first, while the gateway and
  // databases it uses still exist. Keep the service last.
  support::FakeGateway gateway;
  std::unique_ptr<support::Databases> dbs;
  std::unique_ptr<support::Service> service;
};

struct Expected {
  std::string recipient;
  std::string text;
  // On the last text of a dialogue this has no effect, as no later text exists to measure against.
  bool pause_after;  // the next text comes about 4 s later
};

TEST_F(EndToEnd, ConversationsSideBySide) {
  const std::string link = "https://www.google.com/maps/search/?api=1&query=18.4861,-69.9312";
  // A latitude of "0" counts as no location: Rosa's Grua has a position row and still gets "No hay
  // ubicacion registrada", the same answer as Juan's device without one. In Ana's listing the Moto
  // appears all the same.
  AddUser(1, "Ana", "18095550001", {{"Camion 1", 12, 101, "18.4861", "-69.9312"}, {"Moto", 13, 102, "0", "-69.9"}});
  AddUser(2, "Luis", "18095550002", {});
  AddUser(3, "Eva", "18095550003", {{"Furgon", 31, 301, "18.4861", "-69.9312"}});
  AddUser(4, "Rosa", "18095550004", {{"Grua", 41, 401, "0", "-69.9"}});
  AddUser(5, "Juan", "18095550005", {{"Nunca", 51, 0, nullptr, nullptr}});
  AddUser(6, "Sara", "18095550006", {{"Ajeno", 61, 601, "1", "2"}});
  AddUser(7, "Mia", "18095550014", {});
  ASSERT_TRUE(service->Start()) << service->Stderr();

  const std::string a1 = Address("18095550001");
  // The phone is the only link between a message and its texts, so each case needs its own. Two
  // cases with one phone would have their texts merged and fail the size check.
  const struct {
    const char* phone;
    const char* text;
    std::vector<Expected> expected;
  } cases[] = {
      {"18095550001", "hola",
       {{"18095550001", "Hola Ana usted esta registrado con el numero de telefono 18095550001", true},
        {a1, "Listado de comandos", true},
        {a1, "Comando  ON + ID del dispositivo", true},
        {a1, "Comando  OFF + ID del dispositivo", true},
        {a1, "Comando  ESTATUS + ID del dispositivo", true},
        {a1, "Estos son los dispositivos asociados a su cuenta", false},
        {a1, "Nombre -> Camion 1 ID -> 12 Ultima vez visto 2023-05-01 12:34:56", true},
        {a1, "Nombre -> Moto ID -> 13 Ultima vez visto 2023-05-01 12:34:56", true}}},
      {"18095550002", "Hola",
       {{"18095550002", "Hola Luis usted esta registrado con el numero de telefono 18095550002", true},
        {Address("18095550002"), "Listado de comandos", true},
        {Address("18095550002"), "Comando  ON + ID del dispositivo", true},
        {Address("18095550002"), "Comando  OFF + ID del dispositivo", true},
        {Address("18095550002"), "Comando  ESTATUS + ID del dispositivo", true},
        {Address("18095550002"), "Estos son los dispositivos asociados a su cuenta", false}}},
      {"18095559999", "hola", {{Address("18095559999"), "USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA", false}}},
      {"18095550003", "estatus 31",
       {{"18095550003", "Consultando Ubicacion", true}, {"18095550003", link, true}}},
      {"18095550004", "ESTATUS 41",
       {{"18095550004", "Consultando Ubicacion", true}, {"18095550004", "No hay ubicacion registrada", true}}},
      {"18095550005", "estatus 51",
       {{"18095550005", "Consultando Ubicacion", true}, {"18095550005", "No hay ubicacion registrada", true}}},
      {"18095550006", "estatus 12", {}},    // another user's device
      {"18095550007", "estatus abc", {}},   // unregistered, not a number
      {"18095550014", "estatus", {{"18095550014", "Comando invalido o  incompleto", false}}},
      {"18095550008", "on 5", {{Address("18095550008"), "EVIANDO COMANDO DE ACTIVACION ", true}}},
      {"18095550009", "off 5", {{Address("18095550009"), "EVIANDO COMANDO DE DESACTIVACION ", true}}},
      {"18095550010", "on", {{Address("18095550010"), "Comando invalido o  incompleto", true}}},
      {"18095550011", "ubicacion 12", {{Address("18095550011"), "EVIANDO COMANDO DE ACTIVACION ", true}}},
      {"18095550012", "ubicación 12", {}},
      {"18095550013", "Hola ", {}},
  };

  // Every message on its own connection at once; each reply comes when its
  // dialogue is over.
  std::vector<std::future<support::Reply>> replies;
  for (const auto& c : cases) {
    const std::string event = MessageEvent(Address(c.phone), "Usuario", c.text);
    // The async policy forces a thread for each message. A deferred call would run only at get(),
    // one dialogue after another. Ana's dialogue alone has six pauses, more than 23 seconds.
    replies.push_back(std::async(std::launch::async, [event] { return support::PostEvent(event); }));
  }
  // Cases that expect no text must be answered with 200 too. Once all replies are in, the gateway
  // holds every text, so the checks below need no waiting.
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);

  for (const auto& c : cases) {
    const auto sent = SentTo(c.phone);
    // Stops the test on a mismatch, because the loop below indexes the expected texts by the
    // position of the sent ones.
    ASSERT_EQ(sent.size(), c.expected.size()) << c.text << " from " << c.phone;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].recipient, c.expected[i].recipient) << c.text << " #" << i;
      EXPECT_EQ(sent[i].body, c.expected[i].text) << c.text << " #" << i;
      if (i + 1 < sent.size()) {
        const auto gap = sent[i + 1].time - sent[i].time;
        // The lower bound allows 100 ms of measuring slack on the 4-second pause; the upper one
        // leaves room for a slow machine and stays clearly below a pause. In Ana's dialogue the
        // gap after #5 must be under 3 s and the gap after #6 at least 3.9 s.
        if (c.expected[i].pause_after) {
          EXPECT_GE(gap, 3900ms) << c.text << " after #" << i;
        } else {
          EXPECT_LT(gap, 3000ms) << c.text << " after #" << i;
        }
      }
    }
  }
  // The "&" of the link travels escaped inside the JSON text.
  bool escaped = false;
  // The raw bodies are searched because the texts compared above already hold a plain "&". One
  // match is enough: only Eva's case expects a link.
  for (const auto& r : gateway.Requests("/chat/send/text")) {
    escaped = escaped || r.body.find("api=1\\u0026query=18.4861,-69.9312") != std::string::npos;
  }
  EXPECT_TRUE(escaped);
}

TEST_F(EndToEnd, EveryMessageRecordsTheSenderAndQueriesContacts) {
  ASSERT_TRUE(service->Start()) << service->Stderr();
  const std::string sender = Address("18095551111");

  // An empty text still runs every step and sends nothing.
  ASSERT_EQ(support::PostEvent(MessageEvent(sender, "Pedro", "")).status, 200);
  const auto requests = gateway.Requests();
  // The entries are indexed next, so a wrong count must end the test here.
  ASSERT_EQ(requests.size(), 3u);  // avatar, picture download, contact list
  EXPECT_EQ(requests[0].path, "/user/avatar");
  // rfind with position 0 tests for a prefix; the rest of the picture's path is left open.
  EXPECT_EQ(requests[1].path.rfind("/pictures/", 0), 0u);
  EXPECT_EQ(requests[2].path, "/user/contacts");
  EXPECT_TRUE(gateway.Sent().empty());

  std::ifstream avatar(service->Dir() / "downloads/images" / (sender + ".png"), std::ios::binary);
  std::ostringstream bytes;
  bytes << avatar.rdbuf();
  // A missing file reads as empty and fails here as well. The stream is binary so that the bytes
  // are compared unchanged.
  EXPECT_EQ(bytes.str(), support::FakeGateway::Picture());

  auto rows = dbs->QueryContacts("SELECT nombre, telefono, avatar FROM contactos");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (support::DbRow{"Pedro", sender, sender + ".png"}));
  const std::string out = service->Stdout();
  EXPECT_NE(out.find("\n1 <nil>\n"), std::string::npos) << "new contact: one affected row";
  EXPECT_NE(out.find("\n200\n"), std::string::npos) << "contact list code";

  // A second message with a new name updates the row.
  ASSERT_EQ(support::PostEvent(MessageEvent(sender, "Pedro Gomez", "Hola ")).status, 200);
  rows = dbs->QueryContacts("SELECT nombre, telefono FROM contactos");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "Pedro Gomez");
  // MariaDB counts one affected row for an upsert that inserts and two for one that changes an
  // existing row. The name therefore has to differ from the first message's for this line to
  // appear. "Hola " with its trailing space is no command, so the message sends no text.
  EXPECT_NE(service->Stdout().find("\n2 <nil>\n"), std::string::npos);
}

TEST_F(EndToEnd, GatewayDownDropsTheRequestUntilItIsBack) {
  // A port that refuses connections (nothing is bound to it, and it is
  // this process's alone), then a gateway on that same port.
  const unsigned short down = support::FreePort();
  service = std::make_unique<support::Service>(support::ServiceOptions{
      .env = {{"TRACKING_DSN", dbs->TrackingDsn()},
              {"CONTACTS_DSN", dbs->ContactsDsn()},
              {"GATEWAY_URL", "http://127.0.0.1:" + std::to_string(down)}}});
  ASSERT_TRUE(service->Start()) << service->Stderr();
  const std::string sender = Address("18095552222");

  const auto dropped = support::PostEvent(MessageEvent(sender, "Pedro", "on 5"));
  EXPECT_EQ(dropped.status, 0) << "no reply at all";
  EXPECT_TRUE(dbs->QueryContacts("SELECT * FROM contactos").empty());
  EXPECT_NE(service->Stderr().find(" http: panic serving 127.0.0.1:"), std::string::npos) << service->Stderr();

  support::FakeGateway back(down);
  EXPECT_EQ(support::PostEvent(MessageEvent(sender, "Pedro", "on 5")).status, 200);
  EXPECT_EQ(back.Sent().size(), 1u);
  EXPECT_EQ(dbs->QueryContacts("SELECT * FROM contactos").size(), 1u);
}

TEST_F(EndToEnd, ManySendersAtOnce) {
  ASSERT_TRUE(service->Start()) << service->Stderr();
  constexpr int kSenders = 200;
  std::vector<std::future<long>> replies;
  for (int i = 0; i < kSenders; ++i) {
    replies.push_back(std::async(std::launch::async, [i] {
      // The LL suffix matters: 18090000000 doesn't fit in 32 bits. Sender 7 becomes 18090000007,
      // named N7, asking "on 7". The index is captured by value because the loop moves on while
      // the threads run.
      return support::PostEvent(MessageEvent(Address(std::to_string(18090000000LL + i)), "N" + std::to_string(i),
                                             "on " + std::to_string(i)))
          .status;
    }));
  }
  int answered = 0;
  for (auto& r : replies) answered += r.get() == 200;
  EXPECT_EQ(answered, kSenders);

  std::set<std::string> recipients;
  for (const auto& t : gateway.Sent()) {
    EXPECT_EQ(t.body, "EVIANDO COMANDO DE ACTIVACION ");
    recipients.insert(t.recipient);
  }
  // The set drops duplicates, so this size means 200 different recipients: no sender's reply went
  // to another's address in its place.
  EXPECT_EQ(recipients.size(), static_cast<size_t>(kSenders));
  EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM contactos")[0][0], std::to_string(kSenders));

  // Lines of concurrent requests never mix: every gateway URL line is whole.
  std::istringstream lines(service->Stdout());
  std::string line;
  int url_lines = 0;
  const std::string url_line = "URL:> " + gateway.URL() + "/";
  while (std::getline(lines, line)) {
    if (line.find("URL:>") == std::string::npos) continue;
    ++url_lines;
    // Prefix, ending and count work together. Text pushed in front of a URL breaks the prefix,
    // text after it breaks the masked token ending, and two URLs run together on one line lower
    // the count.
    EXPECT_EQ(line.rfind(url_line, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("?token=***")) << line;
  }
  // Each "on" message prints three URL lines, so 200 senders give 600.
  EXPECT_EQ(url_lines, 3 * kSenders);
}

}  // namespace dialogue_test
