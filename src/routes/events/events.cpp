// Decoding a webhook body into one of the events, in two stages: the
// envelope, then its event by type.
#include "routes/events/events.hpp"

#include <concepts>
#include <string>
#include <utility>

#include "platform/json/decode.hpp"
#include "routes/events/body.hpp"
#include "routes/events/envelope.hpp"

namespace routes {

namespace {

// The event of the alternative whose kType is the type, else UnknownEvent:
// the variant itself is the table of event types.
template <class... Kinds>
Event DecodeByType(const std::string& type, std::string&& raw, std::variant<Kinds...>*) {
  Event event = UnknownEvent{type};
  auto try_kind = [&]<class Kind>(Kind*) {
    if constexpr (TypedEvent<Kind>) {
      if (Kind::kType != type) return false;
      event = Kind::Decode(std::move(raw));
      return true;
    }
    return false;
  };
  (try_kind(static_cast<Kinds*>(nullptr)) || ...);
  return event;
}

}  // namespace

MessageEvent MessageEvent::Decode(std::string raw) {
  auto [message, error] = UnmarshalMessageInfo(raw);
  return {std::move(raw), std::move(message), std::move(error)};
}

ReadReceiptEvent ReadReceiptEvent::Decode(std::string raw) {
  auto [receipt, error] = UnmarshalReceipt(raw);
  return {std::move(receipt), std::move(error)};
}

ChatPresenceEvent ChatPresenceEvent::Decode(std::string raw) {
  auto [presence, error] = UnmarshalChatPresence(raw);
  return {std::move(presence), std::move(error)};
}

DecodedEvent DecodeEvent(std::string_view body, std::string_view content_type) {
  dt envelope;
  platform::Error envelope_error;
  {
    std::string unescaped;
    auto [text, body_error] = EnvelopeText(body, content_type, unescaped);
    if (body_error) return {std::move(body_error), UnknownEvent{}};
    envelope_error = platform::json::DecodeJson(text, envelope);
    // The envelope holds what is used of the text from here on: a large
    // event is not kept twice while it is decoded again.
  }
  return {std::move(envelope_error),
          DecodeByType(envelope.Type, std::move(envelope.Event.text), static_cast<Event*>(nullptr))};
}

}  // namespace routes
