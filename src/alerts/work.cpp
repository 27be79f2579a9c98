// Fanning a tracking event out to its recipients, and sending one alert.
#include "alerts/work.hpp"

#include <boost/json.hpp>

#include <set>

#include "alerts/event.hpp"
#include "alerts/text.hpp"
#include "functions/phone.hpp"
#include "platform/console/console.hpp"

namespace alerts {

namespace {

using platform::console::Println;

// A database call of the fan-out that failed: the queue runs the event
// again after its next retry delay.
[[noreturn]] void Again(const platform::Error& error) {
  // A throw, not a return, so a caller can use the result's value right after its check: Run never
  // goes on past a failed call.
  throw routes::TransportFailure("alerts: " + platform::console::Text(error));
}

}  // namespace

// Device 42 gives "tracking-device:42".
std::string DeviceChat(std::int64_t device_id) { return "tracking-device:" + std::to_string(device_id); }

std::string AlertPayload(const std::string& to, const std::string& text) {
  return boost::json::serialize(boost::json::object{{"to", to}, {"text", text}});
}

platform::Result<Addressed> ReadAlertPayload(std::string_view payload) {
  boost::system::error_code ec;
  // With an error code, malformed JSON doesn't throw: the object stays null and ends in the same
  // error as a missing field.
  const boost::json::value value = boost::json::parse(payload, ec);
  const boost::json::object* object = ec ? nullptr : value.if_object();
  // at() would throw on an absent key, hence if_contains first; if_string gives null for a value
  // of another type, so a numeric "to" is refused too.
  const boost::json::string* to = object ? object->if_contains("to") ? object->at("to").if_string() : nullptr : nullptr;
  const boost::json::string* text =
      object ? object->if_contains("text") ? object->at("text").if_string() : nullptr : nullptr;
  if (to == nullptr || text == nullptr) return platform::Error("alert payload without its recipient or text");
  return Addressed{std::string(*to), std::string(*text)};
}

std::string EventWork::Describe(const delivery::QueuedWork& item) const {
  return "event " + item.key + " of " + item.chat;
}

boost::asio::awaitable<void> EventWork::Run(const delivery::QueuedWork& item) const {
  auto event = DecodeTrackingEvent(item.payload);
  if (!event) {
    // Decoded when it was taken in: only a row changed by hand gets here.
    Println("Tracking event", item.key, "cannot be read again, no alerts:", event.error());
    co_return;
  }
  auto phones = co_await LinkedPhones(parts_.tracking, event->device_id);
  if (!phones) Again(phones.error());
  // Users who share a phone get one alert.
  Recipients recipients{.device_id = event->device_id, .type = event->type, .event_id = event->id, .time = event->time, .phones = {}};
  // Compared after PhoneRecipient, so two stored phones that map to one recipient count once; the
  // first one's place in the order is kept.
  std::set<std::string> seen;
  for (const std::string& phone : *phones) {
    std::string to = functions::PhoneRecipient(phone);
    if (seen.insert(to).second) recipients.phones.push_back(std::move(to));
  }
  if (!recipients.phones.empty()) {
    // Copied before recipients is moved into Decide; the verdicts are matched to this list by
    // index, so both must keep the same order.
    const std::vector<std::string> to = recipients.phones;
    auto verdicts = co_await parts_.store.Decide(std::move(recipients), parts_.min_interval);
    if (!verdicts) Again(verdicts.error());
    const std::string text = AlertText(*event, parts_.zone, parts_.maps_search_url);
    for (std::size_t i = 0; i < to.size(); ++i) {
      if ((*verdicts)[i] == Verdict::kMuted) parts_.metrics.Muted();
      if ((*verdicts)[i] == Verdict::kSuppressed) parts_.metrics.Suppressed();
      if ((*verdicts)[i] != Verdict::kSend) continue;
      delivery::NewWork work{.kind = std::string(kAlertKind),
                             .chat = to[i],
                             .key = std::to_string(event->id),
                             .payload = AlertPayload(to[i], text)};
      // A failure here can leave earlier recipients already queued. The rerun offers them again
      // under the same chat and event id, which is why the key must not change between runs.
      auto stored = co_await parts_.queue.Enqueue(std::move(work));
      if (!stored) Again(stored.error());
    }
    parts_.notify();
  }
  // Reached also when the device has no phones. A failure is only printed: the alerts are already
  // queued, and throwing would run the whole fan-out again.
  if (auto marked = co_await parts_.store.MarkFannedOut(event->id); !marked) Println(marked.error());
}

std::string AlertWork::Describe(const delivery::QueuedWork& item) const {
  return "alert of event " + item.key + " to " + item.chat;
}

boost::asio::awaitable<void> AlertWork::Run(const delivery::QueuedWork& item) const {
  auto addressed = ReadAlertPayload(item.payload);
  if (!addressed) {
    // Returns normally, so the queue doesn't retry: the same payload would fail to parse every
    // time.
    Println(addressed.error());
    co_return;
  }
  try {
    co_await gateway_.SendMsg(addressed->to, addressed->text);
  } catch (const routes::TransportFailure&) {
    // Counts failed attempts, not alerts: one that fails twice and then goes out adds two here and
    // one to Sent. The rethrow is what lets the queue retry.
    metrics_.Failed();
    throw;
  }
  metrics_.Sent();
}

}  // namespace alerts
