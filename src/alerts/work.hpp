// The alerts' two kinds of queued work.
//
// A tracking event taken in is one item of kind "alert-event" in the chat
// "tracking-device:<deviceId>", so that one device's events are fanned out
// one after another in arrival order: its run finds the device's
// recipients, leaves out the muted and those told the same type within
// ALERT_MIN_INTERVAL, and queues one item of kind "alert" per remaining
// recipient, in the recipient's own chat (its phone's digits) and keyed by
// the event's id, so that one recipient's alerts go out one at a time in
// the order they were queued, and a fan-out run again queues nothing twice.
// An "alert" item sends its text through the gateway, with no pause.
//
// A database that fails during a fan-out, like a gateway that does not
// answer an alert, ends the run as a transport failure, so that the queue
// runs it again after its retry delays.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "alerts/metrics.hpp"
#include "alerts/store.hpp"
#include "delivery/queue_store.hpp"
#include "delivery/work.hpp"
#include "platform/mysql/database.hpp"
#include "routes/gateway/webpost.hpp"

namespace alerts {

inline constexpr std::string_view kEventKind = "alert-event";
inline constexpr std::string_view kAlertKind = "alert";

// The queue's chat of a device's events.
std::string DeviceChat(std::int64_t device_id);

// An alert item's payload: where it goes and its text, as JSON.
std::string AlertPayload(const std::string& to, const std::string& text);
struct Addressed {
  std::string to;
  std::string text;
};
platform::Result<Addressed> ReadAlertPayload(std::string_view payload);

// What a fan-out uses: every part outlives the work.
struct FanOutParts {
  const AlertStore& store;
  const delivery::QueueStore& queue;
  const platform::mysql::Database& tracking;
  const date::time_zone& zone;
  std::string maps_search_url;
  std::chrono::seconds min_interval;
  AlertMetrics& metrics;
  std::function<void()> notify;  // after alerts are queued: wakes the idle workers
};

class EventWork : public delivery::WorkKind {
 public:
  explicit EventWork(FanOutParts parts) : parts_(std::move(parts)) {}
  std::string_view Name() const override { return kEventKind; }
  std::string_view Noun() const override { return "tracking event"; }
  std::string Describe(const delivery::QueuedWork& item) const override;
  boost::asio::awaitable<void> Run(const delivery::QueuedWork& item) const override;

 private:
  FanOutParts parts_;
};

class AlertWork : public delivery::WorkKind {
 public:
  AlertWork(routes::Messenger& gateway, AlertMetrics& metrics) : gateway_(gateway), metrics_(metrics) {}
  std::string_view Name() const override { return kAlertKind; }
  std::string_view Noun() const override { return "alert"; }
  std::string Describe(const delivery::QueuedWork& item) const override;
  boost::asio::awaitable<void> Run(const delivery::QueuedWork& item) const override;

 private:
  routes::Messenger& gateway_;
  AlertMetrics& metrics_;
};

}  // namespace alerts
