// The command dialogue with its outside world replaced: what is sent to
// whom, and where the pauses fall.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "routes/bot/analisis.hpp"
#include "platform/mysql/error.hpp"
#include "support/await.hpp"
#include "support/stdout_capture.hpp"

namespace {

using functions::Devices;
using functions::Usuario;
using routes::Awaited;

constexpr const char* kSender = "18095551234@s.whatsapp.net";
constexpr const char* kPhone = "18095551234";  // as registered in tc_users
constexpr const char* kPause = "<pause>";

// A small tracking platform: one registered user with two devices.
struct World {
  std::map<std::string, Usuario> users = {{kPhone, {7, "Ana", kPhone}}};
  std::map<long long, std::vector<Devices>> devices = {
      {7, {{"Camion 1", "351", "2023-05-01 12:34:56", 12, 1001}, {"Moto", "352", "2023-05-02 08:00:00", 7, 1002}}}};
  std::map<long long, std::tuple<bool, std::string, std::string>> positions = {
      {1001, {true, "18.47", "-69.9"}}, {1002, {true, "0", "-69.9"}}};
  // Lookups that fail (the database could not be asked): user lookups from
  // the n-th call on (0: none), every device list, every position.
  int users_fail_from = 0;
  bool devices_fail = false;
  std::set<long long> positions_failing = {};
  // Alerts on: ALERTAS NO / SI are commands, recorded here by phone (and
  // failing when mute_fails).
  bool alerts = false;
  bool mute_fails = false;
  std::vector<std::string>* mutes = nullptr;
};

// A lookup that could not be asked: the server's "connection lost".
const platform::Error kDown("Error 2013 (HY000): Lost connection to server during query",
                            platform::mysql::ServerCode(2013));

// Runs the dialogue on the message and returns its sends ("recipient:
// text") and pauses in order, and what it printed.
std::vector<std::string> TalkAbout(const routes::MessageInfo& message, const World& world,
                                   std::string* printed = nullptr) {
  std::vector<std::string> events;
  routes::Dialogue dialogue;
  int user_calls = 0;
  // Coroutines whose captures live in the dialogue, which outlives the run.
  dialogue.GetUserData = [&](const std::string& phone) -> Awaited<functions::Lookup<Usuario>> {
    if (++user_calls >= world.users_fail_from && world.users_fail_from > 0) co_return kDown;
    const auto it = world.users.find(phone);
    co_return it == world.users.end() ? Usuario{} : it->second;
  };
  dialogue.GetDispositivos = [&](long long id) -> Awaited<functions::Lookup<std::vector<Devices>>> {
    if (world.devices_fail) co_return kDown;
    const auto it = world.devices.find(id);
    co_return it == world.devices.end() ? std::vector<Devices>{} : it->second;
  };
  dialogue.GetPositions = [&](long long id) -> Awaited<functions::Lookup<std::tuple<bool, std::string, std::string>>> {
    if (world.positions_failing.count(id) > 0) co_return kDown;
    const auto it = world.positions.find(id);
    co_return it == world.positions.end() ? std::make_tuple(false, std::string(), std::string()) : it->second;
  };
  dialogue.SendMsg = [&](const std::string& to, const std::string& body) -> Awaited<void> {
    events.push_back(to + ": " + body);
    co_return;
  };
  dialogue.Pause = [&]() -> Awaited<void> {
    events.emplace_back(kPause);
    co_return;
  };
  dialogue.mapsSearchURL = "https://www.google.com";
  if (world.alerts) {
    dialogue.SetAlertsMuted = [&](const std::string& phone, bool muted) -> Awaited<platform::Result<void>> {
      if (world.mute_fails) co_return kDown;
      if (world.mutes != nullptr) world.mutes->push_back(phone + (muted ? " muted" : " unmuted"));
      co_return platform::Result<void>();
    };
  }

  support::StdoutCapture capture;
  support::Await(routes::AnalisisInfo(message, dialogue));
  if (printed != nullptr) *printed = capture.Stop();
  return events;
}

// The same for a plain text from the sender.
std::vector<std::string> Talk(const std::string& text, const World& world = {}, const char* sender = kSender) {
  routes::MessageInfo message;
  message.Info.Sender = sender;
  message.Message.Conversation = text;
  return TalkAbout(message, world);
}

std::string To(const std::string& who, const std::string& text) { return who + ": " + text; }
const std::string kS = kSender;
const std::string kP = kPhone;

TEST(Dialogue, HolaFromARegisteredUser) {
  const std::vector<std::string> expected = {
      To(kP, "Hola Ana usted esta registrado con el numero de telefono 18095551234"), kPause,
      To(kS, "Listado de comandos"), kPause,
      To(kS, "Comando  ON + ID del dispositivo"), kPause,
      To(kS, "Comando  OFF + ID del dispositivo"), kPause,
      To(kS, "Comando  ESTATUS + ID del dispositivo"), kPause,
      To(kS, "Estos son los dispositivos asociados a su cuenta"),
      To(kS, "Nombre -> Camion 1 ID -> 12 Ultima vez visto 2023-05-01 12:34:56"), kPause,
      To(kS, "Nombre -> Moto ID -> 7 Ultima vez visto 2023-05-02 08:00:00"), kPause,
  };
  EXPECT_EQ(Talk("hola"), expected);
  EXPECT_EQ(Talk("HoLa"), expected);

  World no_devices;
  no_devices.devices.clear();
  const auto six = Talk("hola", no_devices);
  EXPECT_EQ(six, std::vector<std::string>(expected.begin(), expected.begin() + 11));
}

// With alerts on, HOLA lists their command after ESTATUS, with its pause;
// ALERTAS NO and SI (the whole text, any case) mute and unmute the
// registered phone and say so; with alerts off they are no command.
TEST(Dialogue, AlertsCommands) {
  std::vector<std::string> mutes;
  World on;
  on.alerts = true;
  on.mutes = &mutes;
  const auto hola = Talk("hola", on);
  ASSERT_GE(hola.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(hola.begin() + 8, hola.begin() + 12),
            (std::vector<std::string>{To(kS, "Comando  ESTATUS + ID del dispositivo"), kPause,
                                      To(kS, "Comando  ALERTAS SI / ALERTAS NO"), kPause}));
  World failing = on;
  failing.mute_fails = true;
  World registered_otherwise = on;
  registered_otherwise.users = {{kPhone, {7, "Ana", "+1 809-555-1234"}}};
  const struct {
    const char* text;
    const World& world;
    const char* sender;
    std::vector<std::string> events;
  } cases[] = {
      {"alertas no", on, kSender, {To(kS, "Alertas desactivadas"), kPause}},
      {"ALERTAS SI", on, kSender, {To(kS, "Alertas activadas"), kPause}},
      {"Alertas No", registered_otherwise, kSender, {To(kS, "Alertas desactivadas"), kPause}},
      {"alertas no", on, "5550000@s.whatsapp.net",
       {"5550000@s.whatsapp.net: USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA"}},
      {"alertas no", failing, kSender, {To(kS, "Servicio no disponible en este momento, intente mas tarde")}},
      {"alertas no ", on, kSender, {}},
      {"alertas", on, kSender, {}},
      {"alertas no", World{}, kSender, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Talk(c.text, c.world, c.sender), c.events) << '"' << c.text << '"';
  // The phone's digits, as alerts are sent to them.
  EXPECT_EQ(mutes, (std::vector<std::string>{"18095551234 muted", "18095551234 unmuted", "18095551234 muted"}));
}

TEST(Dialogue, Commands) {
  const std::string link = "https://www.google.com/maps/search/?api=1&query=18.47,-69.9";
  const struct {
    const char* text;
    const char* sender;
    std::vector<std::string> events;
  } cases[] = {
      {"hola", "5550000@s.whatsapp.net", {"5550000@s.whatsapp.net: USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA"}},
      {"Hola ", kSender, {}},
      {"on", kSender, {To(kS, "Comando invalido o  incompleto"), kPause}},
      {"on ", kSender, {To(kS, "EVIANDO COMANDO DE ACTIVACION "), kPause}},
      {"on 5", "5550000@s.whatsapp.net", {"5550000@s.whatsapp.net: EVIANDO COMANDO DE ACTIVACION ", kPause}},
      {"off 5", kSender, {To(kS, "EVIANDO COMANDO DE DESACTIVACION "), kPause}},
      {"off", kSender, {To(kS, "Comando invalido o  incompleto"), kPause}},
      {"ubicacion 12", kSender, {To(kS, "EVIANDO COMANDO DE ACTIVACION "), kPause}},
      {"ubicación 12", kSender, {}},
      {"estatus", kSender, {To(kP, "Comando invalido o  incompleto")}},
      {"estatus", "5550000@s.whatsapp.net", {": Comando invalido o  incompleto"}},
      {"estatus 12", kSender, {To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause}},
      {"Estatus 012", kSender, {To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause}},
      {"estatus 7", kSender, {To(kP, "Consultando Ubicacion"), kPause, To(kP, "No hay ubicacion registrada"), kPause}},
      {"estatus 007", kSender, {To(kP, "Consultando Ubicacion"), kPause, To(kP, "No hay ubicacion registrada"), kPause}},
      {"estatus 12\n", kSender, {}},
      {" estatus 12", kSender, {}},
      {"estatus 99", kSender, {}},
      {"estatus abc", kSender, {}},
      {"estatus 12", "5550000@s.whatsapp.net", {}},
      {"que tal", kSender, {}},
      {"", kSender, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Talk(c.text, {}, c.sender), c.events) << '"' << c.text << '"';
}

// The commands are tried in a fixed order, HOLA as the whole text and the
// others anywhere in it: a text holding several command words is answered
// by the first in the order HOLA, ON, OFF, ESTATUS, and any word with the
// letters O and N side by side is an ON command.
TEST(Dialogue, CommandMatchingOrder) {
  const std::string on = To(kS, "EVIANDO COMANDO DE ACTIVACION ");
  const std::string off = To(kS, "EVIANDO COMANDO DE DESACTIVACION ");
  const std::string incomplete = To(kS, "Comando invalido o  incompleto");
  const std::string link = "https://www.google.com/maps/search/?api=1&query=18.47,-69.9";
  const struct {
    const char* text;
    std::vector<std::string> events;
  } cases[] = {
      {"UBICACION 12", {on, kPause}},
      {"consulta 12", {on, kPause}},
      {"ONE", {incomplete, kPause}},
      {"hola on", {on, kPause}},
      {"holaon", {incomplete, kPause}},
      {"on off", {on, kPause}},
      {"off on", {on, kPause}},
      {"offline 3", {off, kPause}},
      {"off estatus 12", {off, kPause}},
      {"estatus 12 on", {on, kPause}},
      {"estatusoff 12", {off, kPause}},
      {"reestatus 12", {To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause}},
      {"estatu 12", {}},
      {"o n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Talk(c.text), c.events) << '"' << c.text << '"';
}

// A lookup that fails, unlike one that finds nothing, ends the dialogue
// with the one unavailable text to the sender's chat address.
TEST(Dialogue, FailedLookupsAnswerUnavailable) {
  const std::string unavailable = To(kS, "Servicio no disponible en este momento, intente mas tarde");
  const std::vector<std::string> hola_head = {
      To(kP, "Hola Ana usted esta registrado con el numero de telefono 18095551234"), kPause,
      To(kS, "Listado de comandos"), kPause,
      To(kS, "Comando  ON + ID del dispositivo"), kPause,
      To(kS, "Comando  OFF + ID del dispositivo"), kPause,
      To(kS, "Comando  ESTATUS + ID del dispositivo"), kPause,
      To(kS, "Estos son los dispositivos asociados a su cuenta"),
  };
  auto with_unavailable = [&](std::vector<std::string> head) {
    head.push_back(unavailable);
    return head;
  };
  const struct {
    const char* text;
    World world;
    std::vector<std::string> events;
  } cases[] = {
      {"hola", {.users_fail_from = 1}, {unavailable}},
      {"hola", {.users_fail_from = 2}, with_unavailable(hola_head)},
      {"hola", {.devices_fail = true}, with_unavailable(hola_head)},
      {"estatus 12", {.users_fail_from = 1}, {unavailable}},
      {"estatus", {.users_fail_from = 1}, {unavailable}},
      {"estatus 12", {.users_fail_from = 2}, {unavailable}},
      {"estatus 12", {.devices_fail = true}, {unavailable}},
      {"estatus 12", {.positions_failing = {1001}}, {unavailable}},
      // No device matches: the position is never asked for.
      {"estatus 99", {.positions_failing = {1001}}, {}},
      // ON and OFF do not depend on the database.
      {"on 5", {.users_fail_from = 1}, {To(kS, "EVIANDO COMANDO DE ACTIVACION "), kPause}},
      {"que tal", {.users_fail_from = 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Talk(c.text, c.world), c.events) << '"' << c.text << '"';

  // Two devices with the ID: the first is answered, the second's position
  // fails, and the dialogue ends there.
  World two;
  two.devices[7].push_back({"Otra", "", "", 12, 1002});
  two.positions_failing = {1002};
  const std::string link = "https://www.google.com/maps/search/?api=1&query=18.47,-69.9";
  EXPECT_EQ(Talk("estatus 12", two),
            (std::vector<std::string>{To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause,
                                      unavailable}));
}

TEST(Dialogue, UnreadablePositionsAnswerNoLocation) {
  World world;
  world.positions[1001] = {false, "18.47", ""};  // longitude NULL
  world.devices[7].push_back({"Sin reporte", "", "", 12, 4040});  // no position row at all
  const std::vector<std::string> expected = {
      To(kP, "Consultando Ubicacion"), kPause, To(kP, "No hay ubicacion registrada"), kPause,
      To(kP, "Consultando Ubicacion"), kPause, To(kP, "No hay ubicacion registrada"), kPause,
  };
  EXPECT_EQ(Talk("estatus 12", world), expected);
}

TEST(Dialogue, NonNumberMatchesADeviceReadOnlyUpToItsId) {
  World world;
  world.devices[7].push_back({"Roto", "", "", 0, 0});  // reading stopped before its id
  world.positions[0] = {true, "1.5", "2.5"};
  EXPECT_EQ(Talk("estatus xyz", world),
            (std::vector<std::string>{To(kP, "Consultando Ubicacion"), kPause,
                                      To(kP, "https://www.google.com/maps/search/?api=1&query=1.5,2.5"), kPause}));
}

TEST(Dialogue, PreambleLines) {
  routes::Dialogue dialogue;
  dialogue.GetUserData = [](const std::string&) -> Awaited<functions::Lookup<Usuario>> { co_return Usuario{}; };
  dialogue.GetDispositivos = [](long long) -> Awaited<functions::Lookup<std::vector<Devices>>> {
    co_return std::vector<Devices>{};
  };
  dialogue.GetPositions = [](long long) -> Awaited<functions::Lookup<std::tuple<bool, std::string, std::string>>> {
    co_return std::make_tuple(false, std::string(), std::string());
  };
  dialogue.SendMsg = [](const std::string&, const std::string&) -> Awaited<void> { co_return; };
  dialogue.Pause = []() -> Awaited<void> { co_return; };
  routes::MessageInfo message;
  message.Info.Sender = kSender;
  message.Info.PushName = "Ana";
  message.Info.ID = "3EB0ABC";
  message.Info.Timestamp = "2023-05-01T12:34:56-04:00";
  message.Message.Conversation = "que tal 100%";
  support::StdoutCapture capture;
  support::Await(routes::AnalisisInfo(message, dialogue));
  const std::string out = capture.Stop();
  const std::string head =
      "Analizando el mensaje \n"
      "1  Ana\n"
      "2  18095551234@s.whatsapp.net\n"
      "3  3EB0ABC\n"
      "4  2023-05-01T12:34:56-04:00\n"
      "6  que tal 100%\n"
      "7  { 18095551234@s.whatsapp.net false false  3EB0ABC  Ana 2023-05-01T12:34:56-04:00  false  <nil>}\n"
      "8  {que tal 100% {{0  0} 0}}\n"
      "9  { {{0  0} 0}}\n";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
}

// As deployments run today: texts typed as replies, senders in chats
// addressed by LID, phones stored as people write them.
TEST(Dialogue, TodaysGatewayAndPlatform) {
  constexpr const char* kLid = "203498571234567@lid";
  const std::string link = "https://www.google.com/maps/search/?api=1&query=18.47,-69.9";
  const std::string registered = "+1 809-555-1234";
  World written;  // the store finds the user by the sender's digits and by the phone as stored
  written.users = {{kPhone, {7, "Ana", registered}}, {registered, {7, "Ana", registered}}};
  const auto hola = [&](const std::string& chat, const std::string& phone_shown) {
    return std::vector<std::string>{
        To(kP, "Hola Ana usted esta registrado con el numero de telefono " + phone_shown), kPause,
        To(chat, "Listado de comandos"), kPause,
        To(chat, "Comando  ON + ID del dispositivo"), kPause,
        To(chat, "Comando  OFF + ID del dispositivo"), kPause,
        To(chat, "Comando  ESTATUS + ID del dispositivo"), kPause,
        To(chat, "Estos son los dispositivos asociados a su cuenta"),
        To(chat, "Nombre -> Camion 1 ID -> 12 Ultima vez visto 2023-05-01 12:34:56"), kPause,
        To(chat, "Nombre -> Moto ID -> 7 Ultima vez visto 2023-05-02 08:00:00"), kPause,
    };
  };
  const struct {
    const char* name;
    const char* sender;
    const char* sender_alt;
    const char* conversation;
    const char* extended_text;
    World world;
    std::vector<std::string> events;
  } cases[] = {
      {"text typed as a reply", kSender, "", "", "estatus 12", {},
       {To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause}},
      {"conversation comes first", kSender, "", "on 5", "estatus 12", {},
       {To(kS, "EVIANDO COMANDO DE ACTIVACION "), kPause}},
      // Texts to the registered phone go to its digits; the greeting shows it as stored.
      {"phone stored with + and dashes, HOLA", kSender, "", "hola", "", written, hola(kS, registered)},
      {"phone stored with + and dashes, ESTATUS", kSender, "", "estatus 12", "", written,
       {To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause}},
      // Looked up by the phone address; replies to the sender go to the LID.
      {"LID sender with a phone address", kLid, kSender, "hola", "", {}, hola(kLid, kP)},
      {"LID sender, ESTATUS", kLid, kSender, "estatus 12", "", {},
       {To(kP, "Consultando Ubicacion"), kPause, To(kP, link), kPause}},
      {"LID sender without a phone address", kLid, "", "hola", "", {},
       {To(kLid, "USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes::MessageInfo message;
    message.Info.Sender = c.sender;
    message.Info.SenderAlt = c.sender_alt;
    message.Message.Conversation = c.conversation;
    message.Message.ExtendedTextMessage.Text = c.extended_text;
    std::string printed;
    EXPECT_EQ(TalkAbout(message, c.world, &printed), c.events);
    // The preamble's text line shows the text the dialogue read.
    const std::string text = *c.conversation != '\0' ? c.conversation : c.extended_text;
    EXPECT_NE(printed.find("\n6  " + text + "\n"), std::string::npos) << printed;
  }
}

TEST(Dialogue, Pieces) {
  // One character for one: ß has no single upper-case letter and stays.
  EXPECT_EQ(routes::UpperCase("hola ñandú straße ǆ é"), "HOLA ÑANDÚ STRAßE Ǆ É");
  EXPECT_EQ(routes::UpperCase(std::string("on\xff 5")), std::string("ON\xff 5"));
  const std::pair<const char*, std::int64_t> ids[] = {
      {"12", 12}, {"007", 7}, {"+5", 5}, {"-5", -5}, {"", 0}, {"+", 0}, {"1a", 0}, {"--1", 0}, {"1_000", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX}, {"99999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", INT64_MIN}, {"12\n", 0},
  };
  for (const auto& [word, id] : ids) EXPECT_EQ(routes::DeviceID(word), id) << word;
  EXPECT_EQ(routes::int2string(-42), "-42");
}

TEST(Dialogue, WordsAreSplitAtEverySingleSpace) {
  using Split = std::vector<std::string_view>;
  const struct {
    const char* text;
    Split words;
  } cases[] = {
      {"", {""}},
      {"ON", {"ON"}},
      {"ON ", {"ON", ""}},
      {"ESTATUS  12", {"ESTATUS", "", "12"}},
      {" ESTATUS 12", {"", "ESTATUS", "12"}},
      {"ESTATUS 12\n", {"ESTATUS", "12\n"}},
      {"ON\t5", {"ON\t5"}},
      {"   ", {"", "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::Words(c.text), c.words) << c.text;
}

}  // namespace
