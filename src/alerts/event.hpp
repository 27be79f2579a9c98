// The tracking server's forwarded event, as the alerts read it: one JSON
// body per event, {"event":{…},"position":{…},"device":{…},"geofence":{…}},
// the last three left out when absent. Only what an alert's text and its
// recipients need is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace alerts {

struct TrackingEvent {
  std::int64_t id = 0;         // event.id: unique per event on its server
  std::string type;            // event.type: alarm, ignitionOn, geofenceExit, …
  std::int64_t device_id = 0;  // event.deviceId
  std::string event_time;      // event.eventTime as sent
  std::chrono::sys_time<std::chrono::milliseconds> time{};  // the same, read
  std::string alarm;                  // event.attributes.alarm (alarm events)
  std::optional<double> speed_knots;  // event.attributes.speed, else position.speed
  std::optional<double> latitude;     // position.latitude
  std::optional<double> longitude;    // position.longitude
  std::string device_name;            // device.name
  std::string geofence_name;          // geofence.name
};

// The event of a forwarded body; an error saying what is wrong with a body
// of another shape (not JSON, no event object, an id, type, deviceId or
// eventTime missing or of another type, an eventTime that is no time). The
// optional parts are read when they have the type the server writes and
// taken as absent otherwise (null, say).
platform::Result<TrackingEvent> DecodeTrackingEvent(std::string_view body);

// An eventTime as the server writes it, 2026-12-15T14:03:11.000+00:00 (a
// Z, or no fraction, also do); none when it is no such time.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseEventTime(std::string_view text);

}  // namespace alerts
