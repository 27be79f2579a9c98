// ON and OFF as engine commands, end to end: two instances of the real
// binary sharing a real MariaDB, the stand-in gateway and the stand-in of
// the tracking server's command API. Each chat's dialogue runs in a thread
// of its own, all at once, so that the 4-second pauses (and the 30-second
// deadline of the call that gets no answer) overlap.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_command_api.hpp"
#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/message_event.hpp"
#include "support/service.hpp"

namespace engine_commands_test {

using namespace std::chrono_literals;
using support::Address;

// Bytes that a careless print would show as they are, percent-encoded or
// JSON-escaped.
constexpr const char* kApiToken = "trk-API+tok/9Qz=ñ";
constexpr const char* kPrintedSecretPart = "trk-API";

std::string Event(const std::string& phone, const std::string& text) {
  return support::MessageEventJson{.sender = Address(phone), .text = text, .push_name = "Usuario"}.Json();
}

class EngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    support::ClearProxyEnvironment();
    dbs = support::SharedMariaDb().NewDatabases();
  }

  std::map<std::string, std::optional<std::string>> Settings(std::map<std::string, std::optional<std::string>> more) {
    std::map<std::string, std::optional<std::string>> env = {{"TRACKING_DSN", dbs->TrackingDsn()},
                                                             {"CONTACTS_DSN", dbs->ContactsDsn()},
                                                             {"GATEWAY_URL", gateway.URL()},
                                                             {"TRACKING_API_URL", api.URL()},
                                                             {"TRACKING_API_TOKEN", kApiToken}};
    for (auto& [k, v] : more) env[k] = v;
    return env;
  }

  void AddUser(int id, const std::string& phone, const std::vector<int>& devices) {
    dbs->ExecTracking("INSERT INTO tc_users (id, name, phone) VALUES (" + std::to_string(id) + ", 'U" +
                      std::to_string(id) + "', '" + phone + "')");
    for (int device : devices) {
      dbs->ExecTracking("INSERT INTO tc_user_device VALUES (" + std::to_string(id) + ", " + std::to_string(device) +
                        ")");
    }
  }
  // A device; with a position this old (seconds) at this speed (knots), or none.
  void AddDevice(int id, const std::string& name, std::optional<std::pair<int, double>> position = std::pair{0, 0.0}) {
    const std::string position_id = position ? std::to_string(1000 + id) : "NULL";
    dbs->ExecTracking("INSERT INTO tc_devices (id, name, uniqueid, positionid) VALUES (" + std::to_string(id) + ", '" +
                      name + "', 'IMEI" + std::to_string(id) + "', " + position_id + ")");
    if (position) {
      dbs->ExecTracking("INSERT INTO tc_positions (id, deviceid, fixtime, latitude, longitude, speed) VALUES (" +
                        position_id + ", " + std::to_string(id) + ", NOW() - INTERVAL " +
                        std::to_string(position->first) + " SECOND, 18.4861, -69.9312, " +
                        std::to_string(position->second) + ")");
    }
  }

  // The texts sent to the phone's chat address or to the phone, in order.
  std::vector<std::string> TextsTo(const std::string& phone) const {
    std::vector<std::string> out;
    for (const auto& t : gateway.Sent()) {
      if (t.recipient == Address(phone) || t.recipient == phone) out.push_back(t.body);
    }
    return out;
  }
  std::vector<std::string> TextsToChat(const std::string& phone) const {
    std::vector<std::string> out;
    for (const auto& t : gateway.Sent()) {
      if (t.recipient == Address(phone)) out.push_back(t.body);
    }
    return out;
  }

  // (outcome, http status, user id, device id, command, phone) of the chat's
  // audit rows, in order; NULL as "-".
  support::DbTable Audit(const std::string& phone) const {
    return dbs->QueryContacts(
        "SELECT outcome, COALESCE(http_status, '-'), COALESCE(user_id, '-'), device_id, command, phone "
        "FROM engine_commands WHERE chat = '" +
        Address(phone) + "' ORDER BY id");
  }

  // The requests for one device, as the stand-in got them.
  std::vector<support::GatewayRequest> Commands(int device) const {
    std::vector<support::GatewayRequest> out;
    for (const auto& r : api.Requests()) {
      if (r.body.find("\"deviceId\":" + std::to_string(device) + ",") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  support::FakeGateway gateway;
  support::FakeCommandApi api{kApiToken};
  std::unique_ptr<support::Databases> dbs;
};

// A chat's messages one after another (each posted once the previous one's
// dialogue ended), to instance A unless a port is given.
struct Step {
  std::string text;
  unsigned short port = 0;
};
void Chat(const std::string& phone, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    const auto reply = support::PostEvent(Event(phone, step.text), {}, step.port);
    EXPECT_EQ(reply.status, 200) << phone << ": " << step.text;
  }
}

support::DbRow Row(const char* outcome, const char* status, const char* user, const char* device, const char* command,
                   const char* phone) {
  return {outcome, status, user, device, command, phone};
}

TEST_F(EngineCommands, OwnerCheckedConfirmedSentAndAudited) {
  AddDevice(12, "Camion 1");
  AddDevice(13, "Moto", std::pair{60, 30.0});      // moving: 30 knots, a minute ago
  AddDevice(14, "Grua", std::pair{1200, 40.0});    // fast, but twenty minutes ago
  AddDevice(15, "Remolque");
  AddDevice(16, "Bus");
  AddDevice(17, "Van");
  AddDevice(18, "Taxi");
  AddDevice(19, "Lancha");
  AddDevice(20, "Jeep", std::nullopt);             // never reported
  AddDevice(21, "Pickup");
  AddDevice(22, "Coupe");
  AddDevice(23, "Sedan");
  AddUser(1, "18095550001", {12});
  AddUser(2, "18095550002", {13});
  AddUser(3, "18095550003", {});
  AddUser(4, "18095550004", {15});
  AddUser(5, "18095550005", {13, 14});
  AddUser(6, "18095550006", {20});
  AddUser(7, "18095550007", {16, 17, 18});
  AddUser(8, "18095550008", {19});
  AddUser(9, "18095550009", {21});
  AddUser(10, "18095550010", {22});
  AddUser(11, "18095550011", {23});
  api.AnswerFor(15, 202);
  api.AnswerFor(16, 400);
  api.AnswerFor(17, 403);
  api.AnswerFor(18, 500);
  api.AnswerFor(19, support::FakeCommandApi::kHang);

  support::Service a({.env = Settings({{"ENGINE_COMMANDS_PER_HOUR", "3"}})});
  ASSERT_TRUE(a.Start()) << a.Stderr();
  // A second instance on the same databases, whose commands expire at once.
  support::Service b({.env = Settings({{"ENGINE_CONFIRM_WINDOW", "1s"}})});
  ASSERT_TRUE(b.Start()) << b.Stderr();
  const unsigned short port_b = b.Port();

  std::chrono::steady_clock::duration asking{};
  std::vector<std::function<void()>> chats = {
      // The owner: asked, confirmed, sent.
      [&] {
        const auto start = std::chrono::steady_clock::now();
        Chat("18095550001", {{"off 12"}});
        asking = std::chrono::steady_clock::now() - start;
        Chat("18095550001", {{"si"}});
      },
      // A registered user who does not own the device; an unregistered sender.
      [&] { Chat("18095550002", {{"OFF 12"}}); },
      [&] { Chat("18095559999", {{"off 12"}, {"si"}}); },
      // SI with nothing pending.
      [&] { Chat("18095550003", {{"si"}}); },
      // The device offline: queued on the server.
      [&] { Chat("18095550004", {{"off 15"}, {"  Si "}}); },
      // Moving: OFF refused, ON asked; an old position is no evidence.
      [&] { Chat("18095550005", {{"off 13"}, {"on 13"}, {"off 14"}}); },
      // The rate limit; each later ask replaces the pending one.
      [&] { Chat("18095550006", {{"on 20"}, {"on 20"}, {"off 20"}, {"off 20"}, {"si"}}); },
      // Unsupported, refused, failed.
      [&] { Chat("18095550007", {{"off 16"}, {"si"}, {"off 17"}, {"si"}, {"off 18"}, {"si"}}); },
      // No answer within the deadline.
      [&] { Chat("18095550008", {{"off 19"}, {"si"}}); },
      // Asked on A, two SIs at once on A and B: it runs once.
      [&] {
        Chat("18095550009", {{"off 21"}});
        auto on_a = std::async(std::launch::async, [] { Chat("18095550009", {{"si"}}); });
        Chat("18095550009", {{"si", port_b}});
        on_a.get();
      },
      // Asked on B (a 1-second window, past when its dialogue ends), SI on A.
      [&] { Chat("18095550010", {{"off 22", port_b}, {"si"}}); },
      // Texts that merely hold the letters are no commands any more.
      [&] { Chat("18095550011", {{"ubicacion 12"}, {"ON"}, {"estatus 23 on"}, {"on 12 13"}, {"on abc"}}); },
  };
  std::vector<std::future<void>> running;
  for (auto& chat : chats) running.push_back(std::async(std::launch::async, chat));
  for (auto& r : running) r.get();

  const std::string stop = "Para confirmar el comando de DESACTIVACION del dispositivo ";
  // The owner.
  EXPECT_EQ(TextsTo("18095550001"),
            (std::vector<std::string>{stop + "Camion 1 (ID 12) responda SI en los proximos 60 segundos",
                                      "Comando de DESACTIVACION enviado al dispositivo Camion 1"}));
  EXPECT_GE(asking, 3900ms) << "the question is followed by the pause";
  const auto sent = Commands(12);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/commands/send");
  EXPECT_EQ(sent[0].Header("authorization"), std::string("Bearer ") + kApiToken);
  EXPECT_EQ(sent[0].Header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"deviceId":12,"type":"engineStop","attributes":{}})");
  EXPECT_EQ(Audit("18095550001"), (support::DbTable{
                                       Row("asked", "-", "1", "12", "engineStop", "18095550001"),
                                       Row("confirmed", "-", "1", "12", "engineStop", "18095550001"),
                                       Row("sent", "200", "1", "12", "engineStop", "18095550001"),
                                   }));

  // Not the owner, not registered: nothing sent.
  EXPECT_EQ(TextsTo("18095550002"), (std::vector<std::string>{"El dispositivo 12 no esta asociado a su cuenta"}));
  EXPECT_EQ(Audit("18095550002"),
            (support::DbTable{Row("refused_not_owner", "-", "2", "12", "engineStop", "18095550002")}));
  EXPECT_EQ(TextsTo("18095559999"), (std::vector<std::string>{"USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA",
                                                              "No hay comando pendiente de confirmar"}));
  EXPECT_EQ(Audit("18095559999"),
            (support::DbTable{Row("refused_not_owner", "-", "-", "12", "engineStop", "18095559999")}));
  EXPECT_EQ(TextsTo("18095550003"), (std::vector<std::string>{"No hay comando pendiente de confirmar"}));
  EXPECT_TRUE(Audit("18095550003").empty());

  // Offline.
  EXPECT_EQ(TextsTo("18095550004"),
            (std::vector<std::string>{
                stop + "Remolque (ID 15) responda SI en los proximos 60 segundos",
                "El dispositivo Remolque no esta conectado; el comando de DESACTIVACION se enviara cuando se conecte"}));
  EXPECT_EQ(Audit("18095550004").back(), Row("queued", "202", "4", "15", "engineStop", "18095550004"));

  // Moving.
  EXPECT_EQ(TextsTo("18095550005"),
            (std::vector<std::string>{
                "El vehiculo Moto esta en movimiento a 56 km/h; el comando de DESACTIVACION no se envio",
                "Para confirmar el comando de ACTIVACION del dispositivo Moto (ID 13) responda SI en los proximos 60 "
                "segundos",
                stop + "Grua (ID 14) responda SI en los proximos 60 segundos"}));
  EXPECT_EQ(Audit("18095550005"), (support::DbTable{
                                       Row("refused_moving", "-", "5", "13", "engineStop", "18095550005"),
                                       Row("asked", "-", "5", "13", "engineResume", "18095550005"),
                                       Row("asked", "-", "5", "14", "engineStop", "18095550005"),
                                   }));

  // The rate limit: three asked, the fourth refused; SI runs the last asked.
  const auto rated = TextsTo("18095550006");
  ASSERT_EQ(rated.size(), 5u);
  EXPECT_EQ(rated[3], "Demasiados comandos, intente mas tarde");
  EXPECT_EQ(rated[4], "Comando de DESACTIVACION enviado al dispositivo Jeep");
  const auto jeep = Commands(20);
  ASSERT_EQ(jeep.size(), 1u);
  EXPECT_EQ(jeep[0].body, R"({"deviceId":20,"type":"engineStop","attributes":{}})");
  const auto rate_rows = Audit("18095550006");
  ASSERT_EQ(rate_rows.size(), 6u);
  EXPECT_EQ(rate_rows[3], Row("refused_rate", "-", "6", "20", "engineStop", "18095550006"));

  // Unsupported, refused by the server, failed.
  const auto answers = TextsToChat("18095550007");
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[1], "El dispositivo Bus no admite el comando de DESACTIVACION");
  EXPECT_EQ(answers[3], "No se pudo enviar el comando de DESACTIVACION al dispositivo Van, intente mas tarde");
  EXPECT_EQ(answers[5], "No se pudo enviar el comando de DESACTIVACION al dispositivo Taxi, intente mas tarde");
  const auto answer_rows = Audit("18095550007");
  ASSERT_EQ(answer_rows.size(), 9u);
  EXPECT_EQ(answer_rows[2], Row("unsupported", "400", "7", "16", "engineStop", "18095550007"));
  EXPECT_EQ(answer_rows[5], Row("failed", "403", "7", "17", "engineStop", "18095550007"));
  EXPECT_EQ(answer_rows[8], Row("failed", "500", "7", "18", "engineStop", "18095550007"));

  // No answer.
  EXPECT_EQ(TextsTo("18095550008").back(),
            "No se pudo enviar el comando de DESACTIVACION al dispositivo Lancha, intente mas tarde");
  EXPECT_EQ(Audit("18095550008").back(), Row("failed", "-", "8", "19", "engineStop", "18095550008"));

  // Two instances, two SIs: one command.
  EXPECT_EQ(Commands(21).size(), 1u);
  const auto both = TextsTo("18095550009");
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(std::count(both.begin(), both.end(), "Comando de DESACTIVACION enviado al dispositivo Pickup"), 1);
  EXPECT_EQ(std::count(both.begin(), both.end(), "No hay comando pendiente de confirmar"), 1);
  EXPECT_EQ(Audit("18095550009").size(), 3u);

  // Expired.
  EXPECT_EQ(TextsTo("18095550010"), (std::vector<std::string>{
                                        stop + "Coupe (ID 22) responda SI en los proximos 1 segundos",
                                        "No hay comando pendiente de confirmar"}));
  EXPECT_TRUE(Commands(22).empty());
  EXPECT_EQ(Audit("18095550010").back(), Row("expired", "-", "10", "22", "engineStop", "18095550010"));

  // Texts holding the letters: UBICACION is nothing, ESTATUS is ESTATUS.
  EXPECT_EQ(TextsTo("18095550011"), (std::vector<std::string>{
                                        "Comando invalido o  incompleto",
                                        "Consultando Ubicacion",
                                        "https://www.google.com/maps/search/?api=1&query=18.4861,-69.9312",
                                        "Comando invalido o  incompleto",
                                        "Comando invalido o  incompleto",
                                    }));
  EXPECT_TRUE(Audit("18095550011").empty());

  // Counted on /metrics.
  const auto metrics = support::Fetch("GET", "/metrics");
  EXPECT_NE(metrics.body.find("velomar_engine_commands_total{outcome=\"unsupported\"} 1"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("velomar_engine_commands_total{outcome=\"refused_rate\"} 1"), std::string::npos);

  // The token is never printed, in any form.
  for (const auto* instance : {&a, &b}) {
    EXPECT_EQ((instance->Stdout() + instance->Stderr()).find(kPrintedSecretPart), std::string::npos);
  }
  EXPECT_NE(a.Stdout().find("engine command: POST " + api.URL() +
                            R"(/api/commands/send {"deviceId":16,"type":"engineStop","attributes":{}} -> 400 )"),
            std::string::npos);
  EXPECT_EQ(a.Stdout().find("ON/OFF are acknowledged only"), std::string::npos);
}

TEST_F(EngineCommands, WithoutTheSettingsOnAndOffAreAcknowledgedOnly) {
  support::Service service({.env = {{"TRACKING_DSN", dbs->TrackingDsn()},
                                    {"CONTACTS_DSN", dbs->ContactsDsn()},
                                    {"GATEWAY_URL", gateway.URL()}}});
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_TRUE(service.WaitForStdout("ON/OFF are acknowledged only: TRACKING_API_URL is not set\n"));
  const struct {
    const char* phone;
    const char* text;
    std::vector<std::string> texts;
  } cases[] = {
      {"18095550020", "UBICACION 12", {"EVIANDO COMANDO DE ACTIVACION "}},
      {"18095550021", "off 5", {"EVIANDO COMANDO DE DESACTIVACION "}},
      {"18095550022", "si", {}},
  };
  std::vector<std::future<void>> running;
  for (const auto& c : cases) {
    running.push_back(std::async(std::launch::async, [&c] { Chat(c.phone, {{c.text}}); }));
  }
  for (auto& r : running) r.get();
  for (const auto& c : cases) EXPECT_EQ(TextsTo(c.phone), c.texts) << c.text;
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_TRUE(dbs->QueryContacts("SHOW TABLES LIKE 'engine%'").empty());
  EXPECT_EQ(support::Fetch("GET", "/metrics").body.find("velomar_engine"), std::string::npos);
}

TEST_F(EngineCommands, OneSettingWithoutTheOtherStopsTheStart) {
  const struct {
    const char* url;
    const char* token;
  } cases[] = {{"http://127.0.0.1:8082", nullptr}, {nullptr, kApiToken}};
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env;
    if (c.url) env["TRACKING_API_URL"] = c.url;
    if (c.token) env["TRACKING_API_TOKEN"] = c.token;
    support::Service service({.env = env});
    EXPECT_FALSE(service.Start(5s));
    EXPECT_EQ(service.Wait(), 2);
    EXPECT_EQ(service.Stderr(),
              "settings: set both TRACKING_API_URL and TRACKING_API_TOKEN (ON/OFF sent to the tracking server) or "
              "neither (ON/OFF acknowledged only)\n");
    EXPECT_EQ((service.Stdout() + service.Stderr()).find(kPrintedSecretPart), std::string::npos);
  }
}

}  // namespace engine_commands_test
