// The "ReadReceipt" event of the gateway: messages were delivered or read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace routes {

struct Receipt {
  std::string Chat;
  std::string Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string BroadcastListOwner;
  std::vector<std::string> MessageIDs;
  std::string Timestamp;
  std::string Type;
};

constexpr auto JsonFields(const Receipt*) {
  using platform::json::Field;
  return platform::json::Describe(
      "Receipt", Field("Chat", &Receipt::Chat), Field("Sender", &Receipt::Sender),
      Field("IsFromMe", &Receipt::IsFromMe), Field("IsGroup", &Receipt::IsGroup),
      Field("BroadcastListOwner", &Receipt::BroadcastListOwner), Field("MessageIDs", &Receipt::MessageIDs),
      Field("Timestamp", &Receipt::Timestamp), Field("Type", &Receipt::Type));
}

// Decodes a "ReadReceipt" event into a fresh record.
inline std::pair<Receipt, platform::Error> UnmarshalReceipt(std::string_view data) {
  return platform::json::Unmarshal<Receipt>(data);
}

}  // namespace routes
