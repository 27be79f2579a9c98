// Alerts: the tracking server forwards every event it records to
// POST /tracking/events (authenticated by the header X-Velomar-Secret); the
// events of ALERT_TYPES are stored in the contacts database, deduplicated
// by event.id, and told in Spanish to the phones of the users linked to
// the device, through the queue's workers in either delivery mode (see
// work.hpp). Owners mute and unmute them from the chat (ALERTAS NO / SI).
//
// Built by the service when TRACKING_EVENTS_SECRET is set: its kinds go to
// the delivery before the delivery starts (AddKindsTo), its tables are
// created and the events left unqueued by a crash are queued after it
// started (Start).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <date/tz.h>

#include "alerts/metrics.hpp"
#include "alerts/store.hpp"
#include "delivery/delivery.hpp"
#include "delivery/queue_store.hpp"
#include "platform/http/server.hpp"
#include "platform/mysql/database.hpp"
#include "routes/gateway/webpost.hpp"
#include "settings/settings.hpp"

namespace alerts {

inline constexpr const char* kIntakePath = "/tracking/events";
inline constexpr std::string_view kSecretHeader = "X-Velomar-Secret";

class Alerts {
 public:
  // Every part outlives the alerts. registry: where its metrics go.
  Alerts(const settings::Settings& config, const platform::mysql::Database& contacts,
         const platform::mysql::Database& tracking, routes::Messenger& gateway, prometheus::Registry& registry);
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  // Hands the two kinds of work to the delivery, before it starts.
  void AddKindsTo(delivery::Delivery& delivery);
  // After the delivery started: creates the tables (a database out of reach
  // is printed, and the intake answers 503 until they are there) and queues
  // the events taken in whose alerts a crash left unqueued. Blocks.
  void Start();

  // The intake route's head check: an empty 401 (and a rate-limited line)
  // for a request without the right X-Velomar-Secret.
  std::optional<platform::http::Response> RefuseHead(const platform::http::Request& r) const;
  // The intake: 200 once the event is stored (or dropped by its type, or a
  // repeat), 400 for a body of another shape, 503 when it cannot be stored.
  platform::http::Response Intake(const platform::http::Request& r);

  // ALERTAS NO (muted) and ALERTAS SI for a phone (its digits).
  boost::asio::awaitable<platform::Result<void>> SetMuted(const std::string& phone, bool muted) const;

 private:
  boost::asio::awaitable<platform::http::Response> Store(std::int64_t event_id, std::int64_t device_id,
                                                         std::string type, std::string body);

  const settings::Settings& config_;
  const date::time_zone& zone_;
  AlertMetrics metrics_;
  AlertStore store_;
  delivery::QueueStore queue_;  // where events and alerts are queued
  const platform::mysql::Database& tracking_;
  routes::Messenger& gateway_;
  // Wakes the delivery's idle workers after an item is queued.
  std::function<void()> notify_ = [] {};
};

}  // namespace alerts
