// The tracking server's events as the alerts read them, and the texts
// owners get: decoding of the sample's shape and of bodies of other
// shapes, the table of types and alarm kinds, the time in a zone, the link.
#include "alerts/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "alerts/event.hpp"
#include "alerts/settings.hpp"
#include "support/tracking_event.hpp"

namespace {

using support::TrackingEventJson;

// Takes an event through its JSON and the decoder, so the tests below check what a posted body
// would give. ASSERT macros can't be used in a function that returns a value, so a failed decoding
// is reported with its message and an empty event lets the test go on.
alerts::TrackingEvent Decoded(const TrackingEventJson& json) {
  auto event = alerts::DecodeTrackingEvent(json.Json());
  EXPECT_TRUE(event) << (event ? "" : event.error().Message());
  return event ? *event : alerts::TrackingEvent{};
}

TEST(AlertEvent, TheSampleDecodes) {
  // Only the geofence is set, because it is absent by default; the other values expected below are
  // the defaults of TrackingEventJson.
  const auto event = Decoded({.geofence = "Patio central"});
  EXPECT_EQ(event.id, 981);
  EXPECT_EQ(event.type, "alarm");
  EXPECT_EQ(event.device_id, 12);
  EXPECT_EQ(event.alarm, "sos");
  EXPECT_EQ(event.device_name, "Camion 1");
  EXPECT_EQ(event.geofence_name, "Patio central");
  EXPECT_EQ(event.latitude, 18.4861);
  EXPECT_EQ(event.longitude, -69.9312);
  EXPECT_EQ(event.speed_knots, 43.2);  // the position's, as the event has none
  // 2026-12-15T14:03:11Z in milliseconds since 1970.
  EXPECT_EQ(event.time.time_since_epoch().count(), 1797343391000);
}

TEST(AlertEvent, BodiesOfOtherShapes) {
  // The first three bodies hold no event at all. Each of the others spoils one required member of
  // an otherwise good event: no ID, a fractional ID, an empty type, no device, no time, a time
  // with a space and no offset, and a time with a character left over after the offset.
  const char* bodies[] = {
      "",
      "null",
      "{\"event\":null}",
      "{\"event\":{\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"2026-12-15T14:03:11.000+00:00\"}}",
      "{\"event\":{\"id\":1.5,\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"2026-12-15T14:03:11.000+00:00\"}}",
      "{\"event\":{\"id\":1,\"type\":\"\",\"deviceId\":12,\"eventTime\":\"2026-12-15T14:03:11.000+00:00\"}}",
      "{\"event\":{\"id\":1,\"type\":\"alarm\",\"eventTime\":\"2026-12-15T14:03:11.000+00:00\"}}",
      "{\"event\":{\"id\":1,\"type\":\"alarm\",\"deviceId\":12}}",
      "{\"event\":{\"id\":1,\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"2026-12-15 14:03:11\"}}",
      "{\"event\":{\"id\":1,\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"2026-12-15T14:03:11.000+00:00x\"}}",
  };
  for (const char* body : bodies) EXPECT_FALSE(alerts::DecodeTrackingEvent(body)) << body;
  // Optional parts of another type are taken as absent.
  auto lenient = alerts::DecodeTrackingEvent(
      "{\"event\":{\"id\":1,\"type\":\"alarm\",\"deviceId\":12,\"eventTime\":\"2026-12-15T14:03:11Z\","
      "\"attributes\":null},\"position\":{\"latitude\":null},\"device\":{\"name\":null}}");
  // An ASSERT, as the lines below dereference the result.
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->latitude);
  EXPECT_EQ(lenient->device_name, "");
}

// Rows that are not about alarms clear the alarm, which is "sos" by default. The speed of 27 knots
// is 27 × 1.852 = 50.004 km/h, shown as 50. The overspeed row without a speed must drop the
// position too, since the decoder falls back to the position's speed. A type or alarm kind outside
// the table appears under its own name: "deviceFuelDrop", "alarma door".
TEST(AlertText, WhatTable) {
  const struct {
    TrackingEventJson event;
    const char* what;
  } cases[] = {
      {{.type = "ignitionOn", .alarm = std::nullopt}, "motor encendido"},
      {{.type = "ignitionOff", .alarm = std::nullopt}, "motor apagado"},
      {{.type = "deviceOverspeed", .alarm = std::nullopt, .speed = 27.0}, "exceso de velocidad (50 km/h)"},
      {{.type = "deviceOverspeed", .alarm = std::nullopt, .position = false}, "exceso de velocidad"},
      {{.type = "geofenceEnter", .alarm = std::nullopt, .geofence = "Patio central"}, "entro a Patio central"},
      {{.type = "geofenceExit", .alarm = std::nullopt, .geofence = "Patio central"}, "salio de Patio central"},
      {{.type = "deviceOnline", .alarm = std::nullopt}, "conectado"},
      {{.type = "deviceOffline", .alarm = std::nullopt}, "sin conexion"},
      {{.type = "deviceMoving", .alarm = std::nullopt}, "en movimiento"},
      {{.type = "deviceStopped", .alarm = std::nullopt}, "detenido"},
      {{.type = "deviceFuelDrop", .alarm = std::nullopt}, "deviceFuelDrop"},
      {{.alarm = "sos"}, "alarma SOS"},
      {{.alarm = "powerCut"}, "alarma corte de energia"},
      {{.alarm = "lowBattery"}, "alarma bateria baja"},
      {{.alarm = "vibration"}, "alarma vibracion"},
      {{.alarm = "tampering"}, "alarma manipulacion"},
      {{.alarm = "accident"}, "alarma accidente"},
      {{.alarm = "tow"}, "alarma remolque"},
      {{.alarm = "overspeed"}, "alarma exceso de velocidad"},
      {{.alarm = "jamming"}, "alarma interferencia"},
      {{.alarm = "door"}, "alarma door"},
  };
  // The event's JSON is printed on a mismatch, as several rows differ in a single member.
  for (const auto& c : cases) EXPECT_EQ(alerts::What(Decoded(c.event)), c.what) << c.event.Json();
}

TEST(AlertText, WholeTextTimeAndLink) {
  // locate_zone throws when the time zone database lacks the name, which fails the test at once.
  // The zones belong to that database, so references are enough.
  const date::time_zone& santo_domingo = *date::locate_zone("America/Santo_Domingo");
  const date::time_zone& madrid = *date::locate_zone("Europe/Madrid");
  // Santo Domingo is four hours behind UTC, so 14:03:11 becomes 10:03:11.
  EXPECT_EQ(alerts::AlertText(Decoded({}), santo_domingo, "https://www.google.com"),
            "Alerta Camion 1: alarma SOS 2026-12-15 10:03:11 "
            "https://www.google.com/maps/search/?api=1&query=18.4861,-69.9312");
  // Summer time in Madrid: UTC+2.
  EXPECT_EQ(alerts::LocalTime(Decoded({.event_time = "2026-07-01T23:30:59.999+00:00"}), madrid),
            "2026-07-02 01:30:59");
  // Offsets other than +00:00 are read as such.
  EXPECT_EQ(alerts::LocalTime(Decoded({.event_time = "2026-12-15T10:03:11.000-04:00"}), santo_domingo),
            "2026-12-15 10:03:11");
  // No position gives no link. A latitude of exactly 0 gives none either, even with a real
  // longitude beside it.
  EXPECT_EQ(alerts::LocationLink(Decoded({.position = false}), "https://m"), "");
  EXPECT_EQ(alerts::LocationLink(Decoded({.latitude = 0.0}), "https://m"), "");
  // The link drops the fraction of a whole number: the JSON carries -70.0 and the link says -70.
  EXPECT_EQ(alerts::LocationLink(Decoded({.latitude = 18.5, .longitude = -70.0}), "https://m"),
            "https://m/maps/search/?api=1&query=18.5,-70");
  // Without a link the text ends at the time, with no space after it.
  EXPECT_EQ(alerts::AlertText(Decoded({.position = false}), santo_domingo, "https://m"),
            "Alerta Camion 1: alarma SOS 2026-12-15 10:03:11");
}

TEST(AlertSettings, ReadAndRefused) {
  // Resolves settings from a map in place of the environment. A name missing from the map reads as
  // unset, which differs from one set to an empty text. The settings go to out, and the complaints
  // about refused values are returned.
  const auto resolve = [](std::map<std::string, std::string> given, alerts::AlertSettings& out) {
    std::vector<std::string> invalid;
    alerts::Resolve(
        [&](const char* name) -> std::optional<std::string> {
          const auto it = given.find(name);
          return it == given.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        out, invalid);
    return invalid;
  };
  alerts::AlertSettings defaults;
  EXPECT_TRUE(resolve({}, defaults).empty());
  // With nothing given the alerts are off, although types and interval have defaults; the next set
  // includes a secret and is on.
  EXPECT_FALSE(defaults.On());
  EXPECT_EQ(defaults.alertTypes, (std::vector<std::string>{"alarm", "geofenceEnter", "geofenceExit",
                                                           "deviceOverspeed", "ignitionOn", "ignitionOff"}));
  EXPECT_EQ(defaults.alertMinInterval, std::chrono::minutes(5));
  alerts::AlertSettings set;
  // The list of types has a space after its comma, which must not end up in the second type. An
  // interval of "0" needs no unit.
  EXPECT_TRUE(resolve({{"TRACKING_EVENTS_SECRET", "s"}, {"ALERT_TYPES", "alarm, deviceOffline"},
                       {"ALERT_MIN_INTERVAL", "0"}, {"ALERT_TIME_ZONE", "Europe/Madrid"}},
                      set)
                  .empty());
  EXPECT_TRUE(set.On());
  EXPECT_EQ(set.alertTypes, (std::vector<std::string>{"alarm", "deviceOffline"}));
  // Zero is a value of its own and must not be replaced by the default of five minutes.
  EXPECT_EQ(set.alertMinInterval, std::chrono::seconds(0));
  EXPECT_EQ(set.alertTimeZone, "Europe/Madrid");
  alerts::AlertSettings bad;
  // A list with nothing but blanks and a comma, a text that is no duration, and an unknown zone.
  // One bad value does not hide the next: all three are reported, in the order checked below.
  const auto invalid =
      resolve({{"ALERT_TYPES", " , "}, {"ALERT_MIN_INTERVAL", "soon"}, {"ALERT_TIME_ZONE", "Mars/Olympus"}}, bad);
  // An ASSERT, because the lines below index the list.
  ASSERT_EQ(invalid.size(), 3u);
  // rfind with position 0 can match only at the start, so this checks that the complaint begins
  // with the setting's name and leaves the rest of its wording free.
  EXPECT_EQ(invalid[0].rfind("ALERT_TYPES: ", 0), 0u);
  EXPECT_EQ(invalid[1].rfind("ALERT_MIN_INTERVAL: ", 0), 0u);
  EXPECT_EQ(invalid[2].rfind("ALERT_TIME_ZONE: ", 0), 0u);
}

}  // namespace
