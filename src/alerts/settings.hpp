// The alerts' settings: whether the tracking server's events are taken in
// (TRACKING_EVENTS_SECRET), which types are told (ALERT_TYPES), how often
// one device's same type is told again (ALERT_MIN_INTERVAL) and the time
// zone of the texts' times (ALERT_TIME_ZONE). Read with the service's other
// settings, from the same sources.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace alerts {

struct AlertSettings {
  // The value of X-Velomar-Secret on every forwarded event; empty: the
  // intake and the alerts are off. Never printed.
  std::string trackingEventsSecret;
  // The event types that become alerts; others are answered and dropped.
  std::vector<std::string> alertTypes{"alarm",          "geofenceEnter", "geofenceExit",
                                      "deviceOverspeed", "ignitionOn",    "ignitionOff"};
  // A device's same type again within this is not told again to a
  // recipient who was just told.
  std::chrono::seconds alertMinInterval = std::chrono::minutes(5);
  // An IANA zone name; empty: the process's local zone.
  std::string alertTimeZone;

  bool On() const { return !trackingEventsSecret.empty(); }
};

// A setting's text as given (environment first, then the file), or none.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the alerts' settings into out; "NAME: why" for each value that
// cannot be used.
void Resolve(const Lookup& given, AlertSettings& out, std::vector<std::string>& invalid);

}  // namespace alerts
