// The gateway's webhook: reads, authenticates, decodes and dispatches one
// event. Every request ends with an empty 200 unless its body could not be
// read, it fails a configured authentication check, a chat message's steps
// are abandoned, or (queue mode) a chat message could not be stored. What
// happens to a chat message is the delivery's (src/delivery/).
#include "routes/handlers/webhook.hpp"

#include <exception>
#include <memory>

#include "platform/console/console.hpp"
#include "routes/events/events.hpp"
#include "routes/handlers/webhook_auth.hpp"
#include "routes/routes.hpp"
#include "routes/service.hpp"

namespace routes {

namespace {

using platform::console::Println;
using verb = boost::beast::http::verb;

constexpr const char* kNotStoredBody = "can't store message\n";

// What the webhook does with each kind of event: one overload per
// alternative of Event, and no catch-all, so that an event type added
// without its handling does not compile.
struct EventHandlers {
  Service& s;

  platform::http::Response operator()(MessageEvent& event) const {
    delivery::Handover handover = s.delivery.Take(std::move(event), Answer);
    if (handover.settled) return Answer(*handover.settled);
    platform::http::Response res;
    res.deferred = std::move(handover.later);
    return res;
  }
  platform::http::Response operator()(const ReadReceiptEvent& event) const {
    if (event.error) Println(event.error);
    return {};
  }
  platform::http::Response operator()(const ChatPresenceEvent& event) const {
    if (event.error) Println(event.error);
    return {};
  }
  platform::http::Response operator()(const UnknownEvent&) const { return {}; }
};

}  // namespace

platform::http::Response Answer(delivery::Outcome outcome) {
  using delivery::Outcome;
  platform::http::Response res;
  switch (outcome) {
    case Outcome::kDone:
    case Outcome::kQueued:
    case Outcome::kRepeat:
    case Outcome::kSkipped:
      break;
    case Outcome::kNotStored:
      res.status = 503;
      res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      res.body = kNotStoredBody;
      break;
    // A delivery raises these rather than answering them; should one come,
    // the gateway is asked to deliver again rather than told all is well.
    case Outcome::kTransportFailure:
    case Outcome::kFailed:
    case Outcome::kCancelled:
      res.status = 500;
      break;
  }
  return res;
}

platform::http::Response webhook(Service& s, const platform::http::Request& r) {
  if (r.method != verb::post) return {};
  if (r.body_error) {
    Println("Error reading body:", r.body_error);
    platform::http::Response res;
    res.status = 400;
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.body = "can't read body\n";
    return res;
  }
  // The head passed its checks before the body came; the signature needs
  // the body.
  if (auto refused = RefuseWebhookBody(r, s.settings)) return std::move(*refused);

  const auto content_type = r.headers[boost::beast::http::field::content_type];
  DecodedEvent decoded = DecodeEvent(r.body, std::string_view(content_type.data(), content_type.size()));
  if (decoded.error) Println(decoded.error);
  s.metrics.EventReceived(decoded.event);
  return std::visit(EventHandlers{s}, decoded.event);
}

}  // namespace routes
