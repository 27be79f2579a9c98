// The envelope in which the gateway posts every event to "/webhook": its
// type, and the event itself as raw JSON, decoded by DecodeEvent according
// to the type.
#pragma once

#include <string>

#include "platform/json/decode.hpp"

namespace routes {

// Current gateways add "instanceName" and "userID" beside "event" and
// "type" in their JSON format; like every key the record does not name,
// they are ignored. The event is kept as a copy of its text (RawValue), or
// as a view of it in the document the envelope came from (RawView), from
// which DecodeEvent decodes it without copying it.
template <class Raw>
struct Envelope {
  Raw Event;  // the event itself, decoded according to Type
  std::string State;
  std::string Type;  // "Message", "ReadReceipt", "ChatPresence", ...
};
struct dt : Envelope<platform::json::RawValue> {};

template <class Raw>
constexpr auto JsonFields(const Envelope<Raw>*) {
  using platform::json::Field;
  return platform::json::Describe("dt", Field("Event", &Envelope<Raw>::Event), Field("state", &Envelope<Raw>::State),
                                  Field("type", &Envelope<Raw>::Type));
}

}  // namespace routes
