// Alerts through the real binary, a real MariaDB and the stand-in gateway,
// with bodies shaped as the tracking server forwards them: who is told and
// with what text, the types left out, repeats, the secret, mute and unmute
// from the chat, the minimum interval, a kill -9 after the answer, two
// instances, and a database out of reach.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/closed_port.hpp"
#include "support/delivery_fixture.hpp"
#include "support/http.hpp"
#include "support/message_event.hpp"
#include "support/service.hpp"
#include "support/tracking_event.hpp"

namespace alerts_test {

using namespace std::chrono_literals;
using support::TrackingEventJson;

constexpr const char* kMaps = "https://maps.example";
// Users 21 and 22 are linked to device 12 (21's phone written with signs
// and spaces), 23 to device 13 only, 24 (no phone) to device 12; device 14
// is linked to nobody.
constexpr const char* kLuis = "18095552001";
constexpr const char* kMarta = "18095552002";
constexpr const char* kPedro = "18095552003";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Alerts : public support::DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    dbs->ExecTracking(
        "INSERT INTO tc_users (id, name, email, phone) VALUES (21, 'Luis', 'l@example.com', '+1 809-555-2001'),"
        " (22, 'Marta', 'm@example.com', '18095552002'), (23, 'Pedro', 'p@example.com', '18095552003'),"
        " (24, 'Sin Telefono', 's@example.com', '');"
        "INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES"
        " (12, 'Camion 1', '864893030000012', '2026-12-15 08:10:00', 0),"
        " (13, 'Moto', '864893030000013', '2026-12-15 08:10:00', 0),"
        " (14, 'Remolque', '864893030000014', '2026-12-15 08:10:00', 0);"
        "INSERT INTO tc_user_device (userid, deviceid) VALUES (21, 12), (22, 12), (23, 13), (24, 12);");
  }

  support::ServiceOptions AlertOptions(std::map<std::string, std::optional<std::string>> more = {}) const {
    more.emplace("TRACKING_EVENTS_SECRET", support::kTrackingSecret);
    more.emplace("ALERT_TIME_ZONE", "America/Santo_Domingo");  // UTC-4 all year
    more.emplace("MAPS_SEARCH_URL", kMaps);
    more.emplace("QUEUE_LEASE", "5s");
    return Options(std::move(more));
  }

  static support::Reply Post(const TrackingEventJson& event, unsigned short port = 0) {
    return support::Fetch("POST", "/tracking/events", event.Json(),
                          {"Content-Type: application/json", support::TrackingSecretHeader()}, 30s, port);
  }

  // "recipient: text" for every text sent, in arrival order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& sent : gateway.Sent()) texts.push_back(sent.recipient + ": " + sent.body);
    return texts;
  }
  std::multiset<std::string> TextSet() const {
    const auto texts = Texts();
    return {texts.begin(), texts.end()};
  }
  // Waits for the count (after the first `from` texts), then a while
  // longer for any that should not come; those texts.
  std::multiset<std::string> SettledTexts(std::size_t count, std::size_t from = 0) const {
    gateway.WaitForSent(from + count, 20s);
    std::this_thread::sleep_for(2500ms);
    const auto texts = Texts();
    return {texts.begin() + static_cast<std::ptrdiff_t>(std::min(from, texts.size())), texts.end()};
  }

  static std::string Metric(const support::Reply& page, const std::string& line_start) {
    const auto at = page.body.find("\n" + line_start + " ");
    if (at == std::string::npos) return "absent";
    const auto end = page.body.find('\n', at + 1);
    return page.body.substr(at + line_start.size() + 2, end - at - line_start.size() - 2);
  }
};

// The SOS of the sample reaches the two users linked to its device, at
// their phones' digits, once, in both delivery modes; a device linked to
// nobody tells nobody.
TEST_F(Alerts, SosReachesTheLinkedUsersOnlyInBothModes) {
  for (const char* mode : {"direct", "queue"}) {
    SCOPED_TRACE(mode);
    support::Service service(AlertOptions({{"DELIVERY", mode}}));
    ASSERT_TRUE(service.Start());
    const std::int64_t base = std::string(mode) == "direct" ? 1000 : 2000;
    const std::size_t before = gateway.Sent().size();
    EXPECT_EQ(Post({.id = base + 1}).status, 200);
    EXPECT_EQ(Post({.id = base + 2, .device_id = 14, .device_name = "Remolque"}).status, 200);
    const std::string text = "Alerta Camion 1: alarma SOS 2026-12-15 10:03:11 " + std::string(kMaps) +
                             "/maps/search/?api=1&query=18.4861,-69.9312";
    EXPECT_EQ(SettledTexts(2, before), (std::multiset<std::string>{std::string(kLuis) + ": " + text,
                                                                   std::string(kMarta) + ": " + text}));
    service.Stop();
    // The same type again within the interval would not be told.
    dbs->ExecContacts("DELETE FROM alert_last_told");
  }
}

// The text of each type, as owners read it; a position that is missing or
// reads 0 gives no link.
TEST_F(Alerts, TextsOfTheTypes) {
  support::Service service(AlertOptions({{"ALERT_TYPES", "alarm,geofenceExit,geofenceEnter,deviceOverspeed,"
                                                         "ignitionOn,ignitionOff,deviceOffline,maintenance"}}));
  ASSERT_TRUE(service.Start());
  const std::string link = std::string(kMaps) + "/maps/search/?api=1&query=18.4861,-69.9312";
  struct Case {
    TrackingEventJson event;
    std::string text;
  };
  const Case cases[] = {
      {{.id = 11, .type = "geofenceExit", .alarm = std::nullopt, .geofence = "Patio central"},
       "Alerta Camion 1: salio de Patio central 2026-12-15 10:03:11 " + link},
      {{.id = 12, .type = "geofenceEnter", .alarm = std::nullopt, .geofence = "Puerto"},
       "Alerta Camion 1: entro a Puerto 2026-12-15 10:03:11 " + link},
      // 60 knots of 1.852 km/h each: 111.12 km/h.
      {{.id = 13, .type = "deviceOverspeed", .alarm = std::nullopt, .speed = 60.0, .speed_limit = 43.2},
       "Alerta Camion 1: exceso de velocidad (111 km/h) 2026-12-15 10:03:11 " + link},
      {{.id = 14, .type = "ignitionOn", .alarm = std::nullopt, .position = false},
       "Alerta Camion 1: motor encendido 2026-12-15 10:03:11"},
      {{.id = 15, .type = "ignitionOff", .alarm = std::nullopt, .latitude = 0.0, .longitude = 0.0},
       "Alerta Camion 1: motor apagado 2026-12-15 10:03:11"},
      {{.id = 16, .type = "deviceOffline", .event_time = "2026-12-16T02:00:00.000+00:00", .alarm = std::nullopt},
       "Alerta Camion 1: sin conexion 2026-12-15 22:00:00 " + link},
      {{.id = 17, .alarm = "powerCut"}, "Alerta Camion 1: alarma corte de energia 2026-12-15 10:03:11 " + link},
      // Ten minutes later: the same type within ALERT_MIN_INTERVAL would not be told.
      {{.id = 18, .event_time = "2026-12-15T14:13:11.000+00:00", .alarm = "fuelLeak"},
       "Alerta Camion 1: alarma fuelLeak 2026-12-15 10:13:11 " + link},
      {{.id = 19, .type = "maintenance", .alarm = std::nullopt}, "Alerta Camion 1: maintenance 2026-12-15 10:03:11 " + link},
  };
  std::multiset<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_EQ(Post(c.event).status, 200) << c.text;
    expected.insert(std::string(kMarta) + ": " + c.text);
  }
  std::multiset<std::string> marta;
  gateway.WaitForSent(2 * std::size(cases), 20s);
  std::this_thread::sleep_for(2s);
  for (const auto& text : TextSet()) {
    if (text.rfind(kMarta, 0) == 0) marta.insert(text);
  }
  EXPECT_EQ(marta, expected);
}

// A type outside ALERT_TYPES is answered and dropped, counted by its type;
// the same event twice is told once; a body of another shape gets 400.
TEST_F(Alerts, DroppedRepeatedAndMalformedEvents) {
  support::Service service(AlertOptions());
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(Post({.id = 31, .type = "deviceMoving", .alarm = std::nullopt}).status, 200);
  EXPECT_EQ(Post({.id = 32}).status, 200);
  EXPECT_EQ(Post({.id = 32}).status, 200);
  struct Bad {
    std::string body;
    std::string line;
  };
  const Bad bad[] = {
      {"not json", "tracking event: not JSON"},
      {"[1,2]", "tracking event: not a JSON object"},
      {"{\"position\":{}}", "tracking event: no event object"},
      {"{\"event\":{\"id\":\"981\",\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"2026-12-15T14:03:11.000+00:00\"}}",
       "tracking event: event.id is not an integer"},
      {"{\"event\":{\"id\":981,\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"yesterday\"}}",
       "tracking event: event.eventTime is not a time"},
  };
  for (const Bad& b : bad) {
    const auto reply = support::Fetch("POST", "/tracking/events", b.body,
                                      {"Content-Type: application/json", support::TrackingSecretHeader()});
    EXPECT_EQ(reply.status, 400) << b.body;
    EXPECT_EQ(reply.body.rfind(b.line, 0), 0u) << reply.body;
    EXPECT_EQ(Count(reply.body, "\n"), 1u) << reply.body;
  }
  EXPECT_EQ(SettledTexts(2).size(), 2u);
  const auto metrics = support::Fetch("GET", "/metrics");
  EXPECT_EQ(Metric(metrics, "velomar_alert_events_dropped_total{type=\"deviceMoving\"}"), "1");
  EXPECT_EQ(Metric(metrics, "velomar_alert_events_deduplicated_total"), "1");
  EXPECT_EQ(Metric(metrics, "velomar_alert_events_received_total"), "3");
  EXPECT_EQ(Metric(metrics, "velomar_alerts_sent_total"), "2");
  EXPECT_TRUE(service.WaitForStdout("Tracking event 32 taken in before, not told again"));
}

// Without the secret header, or with another value, 401 before the body is
// read, and nothing is stored; the secret is never printed. Without
// TRACKING_EVENTS_SECRET the path is not served.
TEST_F(Alerts, TheSecretHeaderIsRequired) {
  {
    support::Service service(AlertOptions());
    ASSERT_TRUE(service.Start());
    const std::string body = TrackingEventJson{.id = 41}.Json();
    EXPECT_EQ(support::Fetch("POST", "/tracking/events", body, {"Content-Type: application/json"}).status, 401);
    EXPECT_EQ(support::Fetch("POST", "/tracking/events", body,
                             {"Content-Type: application/json", support::TrackingSecretHeader("guess")})
                  .status,
              401);
    EXPECT_TRUE(service.WaitForStdout("tracking events: rejected request from 127.0.0.1:"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(gateway.Sent().empty());
    EXPECT_EQ(dbs->QueryContacts("SELECT COUNT(*) FROM alert_events")[0][0], std::optional<std::string>("0"));
    service.Stop();
    EXPECT_EQ(service.Stdout().find(support::kTrackingSecret), std::string::npos);
    EXPECT_EQ(service.Stderr().find(support::kTrackingSecret), std::string::npos);
  }
  support::Service off(Options());
  ASSERT_TRUE(off.Start());
  EXPECT_EQ(Post({.id = 42}).status, 404);
}

// ALERTAS NO mutes the phone of the registered sender (written otherwise in
// tc_users), ALERTAS SI unmutes it; an unregistered sender is told so.
TEST_F(Alerts, MuteAndUnmuteFromTheChat) {
  support::Service service(AlertOptions());
  ASSERT_TRUE(service.Start());
  const auto say = [](const char* phone, const char* text) {
    return support::PostEvent(support::MessageEventJson{.sender = support::Address(phone), .text = text}.Json());
  };
  ASSERT_EQ(say(kLuis, "Alertas No").status, 200);
  ASSERT_EQ(say("18095559999", "ALERTAS NO").status, 200);
  EXPECT_EQ(Post({.id = 51}).status, 200);
  const std::string sos = "Alerta Camion 1: alarma SOS 2026-12-15 10:03:11 " + std::string(kMaps) +
                          "/maps/search/?api=1&query=18.4861,-69.9312";
  gateway.WaitForSent(3, 20s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(TextSet(), (std::multiset<std::string>{
                           std::string(kLuis) + "@s.whatsapp.net: Alertas desactivadas",
                           "18095559999@s.whatsapp.net: USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA",
                           std::string(kMarta) + ": " + sos,
                       }));
  ASSERT_EQ(say(kLuis, "alertas si").status, 200);
  EXPECT_EQ(Post({.id = 52, .event_time = "2026-12-15T15:03:11.000+00:00"}).status, 200);
  const std::string later = "Alerta Camion 1: alarma SOS 2026-12-15 11:03:11 " + std::string(kMaps) +
                            "/maps/search/?api=1&query=18.4861,-69.9312";
  gateway.WaitForSent(6, 20s);
  std::this_thread::sleep_for(2s);
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(std::multiset<std::string>(texts.begin() + 3, texts.end()),
            (std::multiset<std::string>{std::string(kLuis) + "@s.whatsapp.net: Alertas activadas",
                                        std::string(kLuis) + ": " + later, std::string(kMarta) + ": " + later}));
  EXPECT_EQ(Metric(support::Fetch("GET", "/metrics"), "velomar_alerts_muted_total"), "1");
}

// A burst of one device's overspeeds: within ALERT_MIN_INTERVAL of the one
// told, nothing new; past it, told again; each recipient's alerts in the
// order the events came.
TEST_F(Alerts, RepeatedOverspeedsWithinTheInterval) {
  support::Service service(AlertOptions({{"ALERT_MIN_INTERVAL", "5m"}}));
  ASSERT_TRUE(service.Start());
  const char* times[] = {"14:00:00", "14:01:00", "14:02:00", "14:04:59", "14:05:00", "14:06:00"};
  std::int64_t id = 60;
  for (const char* time : times) {
    ASSERT_EQ(Post({.id = ++id,
                    .type = "deviceOverspeed",
                    .event_time = "2026-12-15T" + std::string(time) + ".000+00:00",
                    .alarm = std::nullopt,
                    .speed = 50.0 + static_cast<double>(id - 61)})
                  .status,
              200);
  }
  gateway.WaitForSent(4, 20s);
  std::this_thread::sleep_for(2500ms);
  std::vector<std::string> luis;
  for (const auto& sent : gateway.Sent()) {
    if (sent.recipient == kLuis) luis.push_back(sent.body.substr(0, sent.body.find(" 2026")));
  }
  // 50 knots: 92.6 km/h; 54 knots (the event at 14:05:00): 100.008.
  EXPECT_EQ(luis, (std::vector<std::string>{"Alerta Camion 1: exceso de velocidad (93 km/h)",
                                            "Alerta Camion 1: exceso de velocidad (100 km/h)"}));
  EXPECT_EQ(gateway.Sent().size(), 4u);
  EXPECT_EQ(Metric(support::Fetch("GET", "/metrics"), "velomar_alerts_suppressed_total"), "8");
}

// Killed (SIGKILL) right after answering: the event is stored, and after a
// restart its alerts go out, once each.
TEST_F(Alerts, KilledAfterTheAnswerDeliversOnceAfterRestart) {
  for (const char* mode : {"direct", "queue"}) {
    SCOPED_TRACE(mode);
    const std::size_t before = gateway.Sent().size();
    const std::int64_t event = std::string(mode) == "direct" ? 71 : 72;
    {
      support::Service service(AlertOptions({{"DELIVERY", mode}}));
      ASSERT_TRUE(service.Start());
      ASSERT_EQ(Post({.id = event, .event_time = "2026-12-15T1" + std::to_string(event - 70) + ":00:00.000+00:00"})
                    .status,
                200);
      ::kill(service.Pid(), SIGKILL);
      service.Wait();
    }
    support::Service again(AlertOptions({{"DELIVERY", mode}}));
    ASSERT_TRUE(again.Start());
    // A lease held by the killed process ends after QUEUE_LEASE (5 s).
    gateway.WaitForSent(before + 2, 30s);
    std::this_thread::sleep_for(7s);
    std::multiset<std::string> recipients;
    const auto sent = gateway.Sent();
    for (std::size_t i = before; i < sent.size(); ++i) recipients.insert(sent[i].recipient);
    EXPECT_EQ(recipients, (std::multiset<std::string>{kLuis, kMarta}));
  }
}

// Two instances on one database: events posted to either are each told
// once to each recipient.
TEST_F(Alerts, TwoInstancesTellEachAlertOnce) {
  support::Service first(AlertOptions({{"DELIVERY", "queue"}}));
  support::Service second(AlertOptions({{"DELIVERY", "queue"}}));
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  constexpr int kEvents = 10;
  for (int i = 0; i < kEvents; ++i) {
    // Ten minutes apart: none within another's interval.
    TrackingEventJson event{.id = 100 + i,
                            .event_time = "2026-12-15T1" + std::to_string(i) + ":00:00.000+00:00"};
    ASSERT_EQ(Post(event, i % 2 == 0 ? first.Port() : second.Port()).status, 200);
    // Each instance gets the same event too: one is a repeat.
    ASSERT_EQ(Post(event, i % 2 == 0 ? second.Port() : first.Port()).status, 200);
  }
  gateway.WaitForSent(2 * kEvents, 30s);
  std::this_thread::sleep_for(3s);
  std::map<std::string, std::vector<std::string>> by_recipient;
  for (const auto& sent : gateway.Sent()) by_recipient[sent.recipient].push_back(sent.body);
  ASSERT_EQ(by_recipient.size(), 2u);
  for (const auto& [recipient, texts] : by_recipient) {
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kEvents)) << recipient;
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), static_cast<std::size_t>(kEvents));
  }
}

// The contacts database out of reach: 503 and one line saying the event is
// lost, since the tracking server does not send it again.
TEST_F(Alerts, DatabaseDownAnswers503) {
  support::ClosedPort closed;
  support::Service service(AlertOptions(
      {{"CONTACTS_DSN", "velomar:contacts-secret@tcp(127.0.0.1:" + std::to_string(closed.Port()) +
                            ")/contactos?timeout=2s"}}));
  ASSERT_TRUE(service.Start());
  const auto reply = Post({.id = 81});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "can't store event; it is lost\n");
  EXPECT_TRUE(service.WaitForStdout("Tracking event 81 lost: it could not be stored:"));
  EXPECT_EQ(Metric(support::Fetch("GET", "/metrics"), "velomar_alert_events_lost_total"), "1");
}

}  // namespace alerts_test
