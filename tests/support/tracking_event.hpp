// A tracking server's forwarded event as it posts it to /tracking/events:
// {"event":{…},"position":{…},"device":{…},"geofence":{…}}, each object's
// members in the order its JSON mapper writes them, absent objects left
// out. A test sets what matters to it; the rest is an SOS alarm of device
// 12 "Camion 1" at a position in Santo Domingo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace support {

struct TrackingEventJson {
  std::int64_t id = 981;
  std::string type = "alarm";
  std::int64_t device_id = 12;
  std::string event_time = "2026-12-15T14:03:11.000+00:00";
  std::optional<std::string> alarm = "sos";          // event.attributes.alarm
  std::optional<double> speed = std::nullopt;        // event.attributes.speed (knots)
  std::optional<double> speed_limit = std::nullopt;  // event.attributes.speedLimit (knots)
  bool position = true;                              // the position object
  double latitude = 18.4861;
  double longitude = -69.9312;
  double position_speed = 43.2;  // knots
  std::string device_name = "Camion 1";
  std::optional<std::string> geofence = std::nullopt;  // the geofence object's name, when there is one
  std::int64_t geofence_id = 3;

  std::string Json() const;
};

// The header that carries the secret, with the tests' secret.
inline constexpr const char* kTrackingSecret = "test-tracking-secret-77aa";
std::string TrackingSecretHeader(const std::string& secret = kTrackingSecret);

}  // namespace support
