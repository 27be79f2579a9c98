// The envelope in which the gateway posts every event to "/webhook": its
// type, and the event itself as raw JSON, decoded by DecodeEvent according
// to the type.
#pragma once

#include <string>

#include "platform/json/decode.hpp"

namespace routes {

struct dt {
  platform::json::RawValue Event;  // the event itself, decoded according to Type
  std::string State;
  std::string Type;  // "Message", "ReadReceipt", "ChatPresence", ...
};

constexpr auto JsonFields(const dt*) {
  using platform::json::Field;
  return platform::json::Describe("dt", Field("Event", &dt::Event), Field("state", &dt::State),
                                  Field("type", &dt::Type));
}

}  // namespace routes
