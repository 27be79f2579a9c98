// The alerts' texts: every word of them is in the tables here.
#include "alerts/text.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "routes/bot/analisis.hpp"

namespace alerts {

namespace {

constexpr std::string_view kAlertStart = "Alerta ";
constexpr std::string_view kAlarm = "alarma ";
constexpr double kKmPerKnot = 1.852;

// How an event type is told. A row's `prefix` is followed by the geofence's
// name (geofence rows) or by the speed (the overspeed row).
enum class Detail { kNone, kGeofence, kSpeed, kAlarm };
// For kNone the text is complete. For the other details What adds to it, so the geofence and alarm
// texts end in a space while the speed text, which may stand alone, does not.
struct TypeText {
  std::string_view type;
  std::string_view text;
  Detail detail = Detail::kNone;
};

constexpr TypeText kTypes[] = {
    {.type = "ignitionOn", .text = "motor encendido"},
    {.type = "ignitionOff", .text = "motor apagado"},
    {.type = "deviceOverspeed", .text = "exceso de velocidad", .detail = Detail::kSpeed},
    {.type = "geofenceEnter", .text = "entro a ", .detail = Detail::kGeofence},
    {.type = "geofenceExit", .text = "salio de ", .detail = Detail::kGeofence},
    {.type = "deviceOnline", .text = "conectado"},
    {.type = "deviceOffline", .text = "sin conexion"},
    {.type = "deviceMoving", .text = "en movimiento"},
    {.type = "deviceStopped", .text = "detenido"},
    {.type = "alarm", .text = kAlarm, .detail = Detail::kAlarm},
};

constexpr std::pair<std::string_view, std::string_view> kAlarms[] = {
    {"sos", "SOS"},
    {"powerCut", "corte de energia"},
    {"lowBattery", "bateria baja"},
    {"vibration", "vibracion"},
    {"tampering", "manipulacion"},
    {"accident", "accidente"},
    {"tow", "remolque"},
    {"overspeed", "exceso de velocidad"},
    {"jamming", "interferencia"},
};

// An alarm kind missing from the table is told as the server sent it, so a new kind still reaches
// the phone, untranslated.
std::string AlarmLabel(std::string_view alarm) {
  for (const auto& [kind, label] : kAlarms) {
    if (kind == alarm) return std::string(label);
  }
  return std::string(alarm);
}

// The shortest text that reads back as the same number (18.4861, -69.9312),
// as the tracking database's coordinates read in ESTATUS links.
std::string Coordinate(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars writes
  // no terminator, hence the length taken from end.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

// The first row with the event's type decides. A type without a row, such as maintenance, is told
// by its raw name, so ALERT_TYPES may name types this table lacks.
std::string What(const TrackingEvent& event) {
  for (const TypeText& row : kTypes) {
    if (row.type != event.type) continue;
    switch (row.detail) {
      case Detail::kNone:
        return std::string(row.text);
      case Detail::kGeofence:
        return std::string(row.text) + event.geofence_name;
      case Detail::kAlarm:
        return std::string(row.text) + AlarmLabel(event.alarm);
      case Detail::kSpeed:
        // Without a speed the text stands alone, with no empty brackets.
        if (!event.speed_knots) return std::string(row.text);
        // Speeds arrive in knots and are told in whole km/h: 50 knots is 92.6, told as "exceso de
        // velocidad (93 km/h)".
        return std::string(row.text) + " (" +
               std::to_string(static_cast<long long>(std::lround(*event.speed_knots * kKmPerKnot))) + " km/h)";
    }
  }
  return event.type;
}

std::string LocalTime(const TrackingEvent& event, const date::time_zone& zone) {
  // Cut to whole seconds because %S would print the milliseconds of a finer time: 14:03:11.999
  // becomes 14:03:11.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(event.time);
  // The UTC time is shown on the zone's clock: 14:03:11 UTC reads 10:03:11 in
  // America/Santo_Domingo.
  return date::format("%Y-%m-%d %H:%M:%S", date::make_zoned(&zone, seconds));
}

std::string LocationLink(const TrackingEvent& event, std::string_view maps_search_url) {
  // A coordinate of exactly 0 counts as no position, just like an absent one, and gives an empty
  // link.
  if (!event.latitude || !event.longitude || *event.latitude == 0 || *event.longitude == 0) return {};
  return std::string(maps_search_url) + std::string(routes::kMapsSearchPath) + Coordinate(*event.latitude) + "," +
         Coordinate(*event.longitude);
}

// An ignitionOn from a device named Camion 1 reads "Alerta Camion 1: motor encendido 2026-12-15
// 10:03:11", followed by the link when there is one.
std::string AlertText(const TrackingEvent& event, const date::time_zone& zone, std::string_view maps_search_url) {
  std::string text = std::string(kAlertStart) + event.device_name + ": " + What(event) + " " + LocalTime(event, zone);
  // The space goes in together with the link, so a text without a position does not end in a
  // blank.
  if (std::string link = LocationLink(event, maps_search_url); !link.empty()) text += " " + link;
  return text;
}

}  // namespace alerts
