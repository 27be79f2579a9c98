// The "ChatPresence" event of the gateway: someone is typing or recording.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace routes {

struct ChatPresence {
  std::string Chat;
  std::string Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string BroadcastListOwner;
  std::string State;
  std::string Media;
};

constexpr auto JsonFields(const ChatPresence*) {
  using platform::json::Field;
  return platform::json::Describe(
      "ChatPresence", Field("Chat", &ChatPresence::Chat), Field("Sender", &ChatPresence::Sender),
      Field("IsFromMe", &ChatPresence::IsFromMe), Field("IsGroup", &ChatPresence::IsGroup),
      Field("BroadcastListOwner", &ChatPresence::BroadcastListOwner), Field("State", &ChatPresence::State),
      Field("Media", &ChatPresence::Media));
}

// Decodes a "ChatPresence" event into a fresh record.
inline std::pair<ChatPresence, platform::Error> UnmarshalChatPresence(std::string_view data) {
  return platform::json::Unmarshal<ChatPresence>(data);
}

}  // namespace routes
