// The webhook's events as one closed set, and DecodeEvent, which turns a
// webhook body into one of them. Decoding prints nothing: errors come back
// as values, for the webhook to print in its order.
//
// A new event type is one record here (its "type" text in kType and its
// Decode, from the envelope's document) added to Event, and one overload in the webhook's handler set
// (webhook.cpp), which does not compile until the overload is there.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/json/decode.hpp"
#include "routes/events/chatpresence.hpp"
#include "routes/events/messageinfo.hpp"
#include "routes/events/receipt.hpp"

namespace routes {

// A chat message: the event's JSON as it came (the red console line shows
// it) and its record, filled as far as it decoded, with the decode error.
struct MessageEvent {
  static constexpr std::string_view kType = "Message";
  static MessageEvent Decode(const platform::json::Document& envelope, platform::json::RawView event);

  std::string raw;
  MessageInfo message;
  platform::Error error;
};

// Messages were delivered or read: decoded, and nothing else is done.
struct ReadReceiptEvent {
  static constexpr std::string_view kType = "ReadReceipt";
  static ReadReceiptEvent Decode(const platform::json::Document& envelope, platform::json::RawView event);

  Receipt receipt;
  platform::Error error;
};

// Someone is typing or recording: decoded, and nothing else is done.
struct ChatPresenceEvent {
  static constexpr std::string_view kType = "ChatPresence";
  static ChatPresenceEvent Decode(const platform::json::Document& envelope, platform::json::RawView event);

  routes::ChatPresence presence;
  platform::Error error;
};

// Any other type (compared exactly, so "message" is one: the gateway's
// Presence, HistorySync, Connected, QR, CallOffer, group events, ...), an
// envelope without a type, and a body whose envelope could not be found.
struct UnknownEvent {
  std::string type;
};

using Event = std::variant<MessageEvent, ReadReceiptEvent, ChatPresenceEvent, UnknownEvent>;

// An alternative of Event that a type name decodes to (UnknownEvent is none).
template <class Kind>
concept TypedEvent = requires {
  { Kind::kType } -> std::convertible_to<std::string_view>;
};

struct DecodedEvent {
  // The body's own error, printed before anything of the event: the
  // envelope not found (a bad escape, a multipart body without its part;
  // the event is then unknown) or the envelope's decode error (the event
  // is decoded from what the envelope did fill).
  platform::Error error;
  Event event;
};

// Finds the envelope in the body by its content type (routes/events/
// body.hpp: a form, JSON or multipart), decodes it and then its event by
// the envelope's type.
DecodedEvent DecodeEvent(std::string_view body, std::string_view content_type);

}  // namespace routes
