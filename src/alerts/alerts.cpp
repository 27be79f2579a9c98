// The intake of forwarded events, and the alerts' start.
#include "alerts/alerts.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "alerts/event.hpp"
#include "alerts/work.hpp"
#include "platform/console/console.hpp"
#include "platform/console/limited.hpp"
#include "platform/run_here.hpp"

namespace alerts {

namespace {

using platform::console::Println;
using platform::http::Request;
using platform::http::Response;

// The store's deadline: a database that hangs gets the event answered 503
// rather than held.
constexpr std::chrono::seconds kStoreWithin{10};
// Bodies are a few KiB; anything near this is no forwarded event.
constexpr std::size_t kLargestBody = 1 << 20;

const date::time_zone& Zone(const alerts::AlertSettings& s) {
  return s.alertTimeZone.empty() ? *date::current_zone() : *date::locate_zone(s.alertTimeZone);
}

Response Text(unsigned status, std::string line) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(line) + "\n";
  return res;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
Digest Sha256(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Why the head fails the secret check; empty when it passes. Compared as
// digests of equal length, in constant time, so that neither the secret
// nor its length leaks.
std::string CheckSecret(const Request& r, const std::string& secret) {
  const auto given = r.headers.find(boost::beast::string_view(kSecretHeader.data(), kSecretHeader.size()));
  if (given == r.headers.end()) return "missing secret";
  const Digest a = Sha256(std::string_view(given->value().data(), given->value().size()));
  const Digest b = Sha256(secret);
  if (CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) return "wrong secret";
  return {};
}

}  // namespace

Alerts::Alerts(const settings::Settings& config, const platform::mysql::Database& contacts,
               const platform::mysql::Database& tracking, routes::Messenger& gateway, prometheus::Registry& registry)
    : config_(config),
      zone_(Zone(config.alerts)),
      metrics_(registry),
      store_(contacts),
      queue_(contacts),
      tracking_(tracking),
      gateway_(gateway) {}

void Alerts::AddKindsTo(delivery::Delivery& delivery) {
  notify_ = [&delivery] { delivery.Notify(); };
  auto& metrics = metrics_;
  delivery.AddKind(std::make_unique<EventWork>(FanOutParts{
      .store = store_,
      .queue = queue_,
      .tracking = tracking_,
      .zone = zone_,
      .maps_search_url = config_.mapsSearchURL,
      .min_interval = config_.alerts.alertMinInterval,
      .metrics = metrics,
      .notify = notify_,
  }));
  delivery.AddKind(std::make_unique<AlertWork>(gateway_, metrics));
}

void Alerts::Start() {
  Println("Alerts: taking tracking events at", kIntakePath, "in the time zone", zone_.name());
  if (auto created = platform::RunHere(store_.Create()); !created) {
    Println("Alerts: tables not created yet, tracking events are answered 503 until they are:", created.error());
    return;
  }
  // An event stored whose fan-out was not queued (the process ended
  // between the two): queued now; one queued already is a repeat.
  auto pending = platform::RunHere(store_.Pending(config_.redeliveryWindow));
  if (!pending) {
    Println("Alerts: events not yet queued cannot be read:", pending.error());
    return;
  }
  for (PendingEvent& event : *pending) {
    delivery::NewWork work{.kind = std::string(kEventKind),
                           .chat = DeviceChat(event.device_id),
                           .key = std::to_string(event.event_id),
                           .payload = std::move(event.payload)};
    if (auto queued = platform::RunHere(queue_.Enqueue(std::move(work))); !queued) Println(queued.error());
  }
  notify_();
}

std::optional<Response> Alerts::RefuseHead(const Request& r) const {
  const std::string reason = CheckSecret(r, config_.alerts.trackingEventsSecret);
  if (reason.empty()) return std::nullopt;
  // Anyone who reaches the port can send requests that fail: one line a
  // second per client address, the others counted in the next.
  static platform::console::LimitedLines rejections;
  rejections.Println(platform::http::PeerAddress(r.peer),
                     "tracking events: rejected request from " + r.peer + ": " + reason);
  Response res;
  res.status = 401;
  return res;
}

Response Alerts::Intake(const Request& r) {
  if (auto refused = RefuseHead(r)) return std::move(*refused);
  if (r.body_error) {
    Println("tracking events: error reading body:", r.body_error);
    return Text(400, "can't read body");
  }
  if (r.body.size() > kLargestBody) return Text(413, "tracking event too large");
  auto event = DecodeTrackingEvent(r.body);
  if (!event) {
    Println(event.error());
    return Text(400, event.error().Message());
  }
  metrics_.Received();
  const auto& types = config_.alerts.alertTypes;
  if (std::find(types.begin(), types.end(), event->type) == types.end()) {
    metrics_.Dropped(event->type);
    return {};
  }
  Response res;
  // Not a coroutine itself: the values go into the coroutine's parameters.
  res.deferred = [this, id = event->id, device = event->device_id, type = event->type, body = r.body] {
    return Store(id, device, type, body);
  };
  return res;
}

boost::asio::awaitable<Response> Alerts::Store(std::int64_t event_id, std::int64_t device_id, std::string type,
                                               std::string body) {
  auto taken = co_await store_.Take(event_id, device_id, std::move(type), body, kStoreWithin);
  if (!taken) {
    // The tracking server does not send an event again: operators look
    // for this line.
    metrics_.Lost();
    Println("Tracking event", event_id, "lost: it could not be stored:", taken.error());
    co_return Text(503, "can't store event; it is lost");
  }
  if (*taken == Taken::kRepeat) {
    metrics_.Deduplicated();
    Println("Tracking event", event_id, "taken in before, not told again");
    co_return Response{};
  }
  delivery::NewWork work{.kind = std::string(kEventKind),
                         .chat = DeviceChat(device_id),
                         .key = std::to_string(event_id),
                         .payload = std::move(body)};
  auto queued = co_await queue_.Enqueue(std::move(work), kStoreWithin);
  // Stored: its alerts are queued at the next start of an instance.
  if (!queued) Println("Tracking event", event_id, "stored, its alerts queued at the next start:", queued.error());
  if (queued) notify_();
  co_return Response{};
}

boost::asio::awaitable<platform::Result<void>> Alerts::SetMuted(const std::string& phone, bool muted) const {
  return store_.SetMuted(phone, muted);
}

}  // namespace alerts
