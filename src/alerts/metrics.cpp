// The alerts' metrics' names and helps.
#include "alerts/metrics.hpp"

namespace alerts {

namespace {

// The event types the tracking server forwards; the dropped counter has
// one label for each, and "other".
constexpr const char* kKnownTypes[] = {
    "alarm",          "ignitionOn",         "ignitionOff",  "deviceOverspeed", "geofenceEnter",
    "geofenceExit",   "deviceOnline",       "deviceOffline", "deviceUnknown",  "deviceInactive",
    "deviceMoving",   "deviceStopped",      "deviceFuelDrop", "deviceFuelIncrease", "maintenance",
    "driverChanged",  "commandResult",      "textMessage",  "media",           "queuedCommandSent",
};
constexpr const char* kOther = "other";

// The registry owns the family it registers, and the family owns the counter, so the reference
// stays valid as long as the registry lives. The empty label set makes one series without labels.
prometheus::Counter& Counter(prometheus::Registry& registry, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// dropped counters need the finished family, so their map starts empty and is filled in the body.
AlertMetrics::AlertMetrics(prometheus::Registry& registry)
    : dropped_family_(prometheus::BuildCounter()
                          .Name("velomar_alert_events_dropped_total")
                          .Help("Tracking events answered and dropped: their type is not in ALERT_TYPES")
                          .Register(registry)),
      received_(Counter(registry, "velomar_alert_events_received_total",
                        "Tracking events taken in (authenticated and decoded)")),
      deduplicated_(Counter(registry, "velomar_alert_events_deduplicated_total",
                            "Tracking events whose event.id was taken in before: nothing sent again")),
      lost_(Counter(registry, "velomar_alert_events_lost_total",
                    "Tracking events that could not be stored (answered 503; the server does not send them again)")),
      sent_(Counter(registry, "velomar_alerts_sent_total", "Alerts the gateway took")),
      failed_(Counter(registry, "velomar_alerts_failed_total",
                      "Alert sends that got no reply from the gateway (each is retried after the queue's delays)")),
      muted_(Counter(registry, "velomar_alerts_muted_total", "Alerts not sent: the recipient answered ALERTAS NO")),
      suppressed_(Counter(registry, "velomar_alerts_suppressed_total",
                          "Alerts not sent: the device's same type was told to the recipient within "
                          "ALERT_MIN_INTERVAL")) {
  // Creating the series up front shows each type at 0 before its first drop. It also leaves the
  // map unchanged after construction, which lets threads call Dropped at once without a lock.
  for (const char* type : kKnownTypes) dropped_.emplace(type, &dropped_family_.Add({{"type", type}}));
  dropped_.emplace(kOther, &dropped_family_.Add({{"type", kOther}}));
}

void AlertMetrics::Dropped(std::string_view type) {
  // The map's transparent comparison looks a string_view up without building a string.
  auto it = dropped_.find(type);
  // The constructor always adds "other", so this second lookup finds an entry and the dereference
  // below holds.
  if (it == dropped_.end()) it = dropped_.find(kOther);
  it->second->Increment();
}

}  // namespace alerts
