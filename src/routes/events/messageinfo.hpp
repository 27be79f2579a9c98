// The "Message" event of the gateway: who wrote what in which chat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace routes {

struct Info {
  std::string Chat;    // chat address of the conversation
  std::string Sender;  // chat address of the sender; the phone number is the part before "@"
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string BroadcastListOwner;
  std::string ID;  // the network's message ID
  std::string Type;
  std::string PushName;   // the sender's display name
  std::string Timestamp;  // as the gateway writes it; only printed
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  platform::json::AnyValue DeviceSentMeta;
};

struct DeviceListMetadata {
  std::int64_t SenderTimestamp = 0;
  std::string RecipientKeyHash;
  std::int64_t RecipientTimestamp = 0;
};

struct MessageContextInfo {
  routes::DeviceListMetadata DeviceListMetadata;
  std::int64_t DeviceListMetadataVersion = 0;
};

struct Message {
  std::string Conversation;  // the plain text; empty for media and other kinds
  routes::MessageContextInfo MessageContextInfo;
};

struct MessageInfo {
  routes::Info Info;
  routes::Message Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  routes::Message RawMessage;
};

constexpr auto JsonFields(const Info*) {
  using platform::json::Field;
  return platform::json::Describe(
      "Info", Field("Chat", &Info::Chat), Field("Sender", &Info::Sender), Field("IsFromMe", &Info::IsFromMe),
      Field("IsGroup", &Info::IsGroup), Field("BroadcastListOwner", &Info::BroadcastListOwner),
      Field("ID", &Info::ID), Field("Type", &Info::Type), Field("PushName", &Info::PushName),
      Field("Timestamp", &Info::Timestamp), Field("Category", &Info::Category),
      Field("Multicast", &Info::Multicast), Field("MediaType", &Info::MediaType),
      Field("DeviceSentMeta", &Info::DeviceSentMeta));
}

constexpr auto JsonFields(const DeviceListMetadata*) {
  using platform::json::Field;
  return platform::json::Describe("DeviceListMetadata",
                                  Field("senderTimestamp", &DeviceListMetadata::SenderTimestamp),
                                  Field("recipientKeyHash", &DeviceListMetadata::RecipientKeyHash),
                                  Field("recipientTimestamp", &DeviceListMetadata::RecipientTimestamp));
}

constexpr auto JsonFields(const MessageContextInfo*) {
  using platform::json::Field;
  return platform::json::Describe(
      "MessageContextInfo", Field("deviceListMetadata", &MessageContextInfo::DeviceListMetadata),
      Field("deviceListMetadataVersion", &MessageContextInfo::DeviceListMetadataVersion));
}

constexpr auto JsonFields(const Message*) {
  using platform::json::Field;
  return platform::json::Describe("Message", Field("conversation", &Message::Conversation),
                                  Field("messageContextInfo", &Message::MessageContextInfo));
}

constexpr auto JsonFields(const MessageInfo*) {
  using platform::json::Field;
  return platform::json::Describe("MessageInfo", Field("Info", &MessageInfo::Info),
                                  Field("Message", &MessageInfo::Message),
                                  Field("IsEphemeral", &MessageInfo::IsEphemeral),
                                  Field("IsViewOnce", &MessageInfo::IsViewOnce),
                                  Field("RawMessage", &MessageInfo::RawMessage));
}

// Decodes a "Message" event into a fresh record; on a type error the other
// fields are still filled.
inline std::pair<MessageInfo, platform::Error> UnmarshalMessageInfo(std::string_view data) {
  return platform::json::Unmarshal<MessageInfo>(data);
}

}  // namespace routes
