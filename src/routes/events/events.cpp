// Decoding a webhook body into one of the events, in two stages: the
// envelope, then its event by type.
#include "routes/events/events.hpp"

#include <concepts>
#include <optional>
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
Event DecodeByType(const std::string& type, const platform::json::Document& envelope, platform::json::RawView raw,
                   std::variant<Kinds...>*) {
  Event event = UnknownEvent{type};
  auto try_kind = [&]<class Kind>(Kind*) {
    if constexpr (TypedEvent<Kind>) {
      if (Kind::kType != type) return false;
      event = Kind::Decode(envelope, raw);
      return true;
    }
    return false;
  };
  (try_kind(static_cast<Kinds*>(nullptr)) || ...);
  return event;
}

// Where a form body's envelope is unescaped: each thread keeps its buffer
// for the next body, unless it grew past this (a large event's memory
// comes back once it is decoded).
constexpr std::size_t kKeptUnescaped = 64u << 10;

std::string& ThreadUnescaped() {
  thread_local std::string unescaped;
  return unescaped;
}

}  // namespace

// Each decodes as its Unmarshal function does, from the envelope's document.
MessageEvent MessageEvent::Decode(const platform::json::Document& envelope, platform::json::RawView event) {
  MessageEvent decoded;
  decoded.raw = event.text;
  decoded.error = envelope.Decode(event, decoded.message);
  return decoded;
}

ReadReceiptEvent ReadReceiptEvent::Decode(const platform::json::Document& envelope, platform::json::RawView event) {
  ReadReceiptEvent decoded;
  decoded.error = envelope.Decode(event, decoded.receipt);
  return decoded;
}

ChatPresenceEvent ChatPresenceEvent::Decode(const platform::json::Document& envelope, platform::json::RawView event) {
  ChatPresenceEvent decoded;
  decoded.error = envelope.Decode(event, decoded.presence);
  return decoded;
}

DecodedEvent DecodeEvent(std::string_view body, std::string_view content_type) {
  // The envelope's text is checked once; the event is decoded where it
  // stands in it.
  std::optional<platform::json::Document> document;
  {
    std::string& unescaped = ThreadUnescaped();
    auto [text, body_error] = EnvelopeText(body, content_type, unescaped);
    if (!body_error) document.emplace(text);
    // The document holds the text from here on: a large event is not
    // kept twice while it is decoded.
    if (unescaped.capacity() > kKeptUnescaped) std::string().swap(unescaped);
    if (body_error) return {std::move(body_error), UnknownEvent{}};
  }
  Envelope<platform::json::RawView> envelope;
  platform::Error envelope_error = document->Decode(envelope);
  return {std::move(envelope_error), DecodeByType(envelope.Type, *document, envelope.Event, static_cast<Event*>(nullptr))};
}

}  // namespace routes
