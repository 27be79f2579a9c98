// Reading the alerts' settings.
#include "alerts/settings.hpp"

#include <date/tz.h>

#include <exception>

#include "platform/duration.hpp"

namespace alerts {

namespace {

// Trims spaces around each item and leaves out blank ones: "alarm, ,ignitionOn " gives alarm and
// ignitionOn. Other whitespace, such as a tab, stays part of the item.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto begin = item.find_first_not_of(' ');
    const auto end = item.find_last_not_of(' ');
    if (begin != std::string::npos) items.push_back(item.substr(begin, end - begin + 1));
    // Checked after the push, so the text behind the last comma is kept too.
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

}  // namespace

void Resolve(const Lookup& given, AlertSettings& out, std::vector<std::string>& invalid) {
  // Must be read before the time zone: that step asks out.On(), which looks at this secret.
  if (auto secret = given("TRACKING_EVENTS_SECRET")) out.trackingEventsSecret = *secret;
  if (auto types = given("ALERT_TYPES")) {
    out.alertTypes = CommaList(*types);
    if (out.alertTypes.empty()) invalid.emplace_back("ALERT_TYPES: a comma list of event types, such as alarm,ignitionOn");
  }
  if (auto interval = given("ALERT_MIN_INTERVAL")) {
    std::chrono::seconds value{};
    // A bare 0 needs no unit: it skips the parser and leaves value at zero.
    if (*interval != "0" && !platform::ParseDuration(*interval, value)) {
      invalid.emplace_back("ALERT_MIN_INTERVAL: a duration such as 5m, 90s or 0s");
    } else {
      // Reached with a usable value; a refused one leaves the interval as it was.
      out.alertMinInterval = value;
    }
  }
  // The local zone is read from the system (/etc/localtime), which a
  // container may lack: then a zone must be named.
  if (auto zone = given("ALERT_TIME_ZONE"); (!zone || zone->empty()) && out.On()) {
    // Called just to see whether it throws; the zone itself is not kept.
    try {
      date::current_zone();
    } catch (const std::exception&) {
      invalid.emplace_back("ALERT_TIME_ZONE: the local time zone cannot be read here; name one, such as America/Santo_Domingo");
    }
  } else if (zone && !zone->empty()) {
    try {
      // Throws on an unknown name, so the name is stored after the lookup has succeeded.
      date::locate_zone(*zone);
      out.alertTimeZone = *zone;
    } catch (const std::exception&) {
      invalid.emplace_back("ALERT_TIME_ZONE: a time zone name of the system's database, such as America/Santo_Domingo");
    }
  }
}

}  // namespace alerts
