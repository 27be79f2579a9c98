// The "Message" event of the gateway: who wrote what in which chat.
#pragma once

#include <boost/pfr/core.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/console/console.hpp"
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
  // Where the chat is addressed by LID (Sender "<lid>@lid"), the sender's
  // phone address ("<digits>@s.whatsapp.net"), when the gateway knows it;
  // in chats addressed by phone number empty or the sender's LID.
  std::string SenderAlt;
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

// A text typed as a reply, with a link preview, or from a desktop client.
struct ExtendedTextMessage {
  std::string Text;
};

struct Message {
  std::string Conversation;  // the plain text; empty for media and other kinds
  routes::MessageContextInfo MessageContextInfo;
  routes::ExtendedTextMessage ExtendedTextMessage;  // the text when Conversation has none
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
      Field("DeviceSentMeta", &Info::DeviceSentMeta), Field("SenderAlt", &Info::SenderAlt));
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

constexpr auto JsonFields(const ExtendedTextMessage*) {
  using platform::json::Field;
  return platform::json::Describe("ExtendedTextMessage", Field("text", &ExtendedTextMessage::Text));
}

constexpr auto JsonFields(const Message*) {
  using platform::json::Field;
  return platform::json::Describe("Message", Field("conversation", &Message::Conversation),
                                  Field("messageContextInfo", &Message::MessageContextInfo),
                                  Field("extendedTextMessage", &Message::ExtendedTextMessage));
}

constexpr auto JsonFields(const MessageInfo*) {
  using platform::json::Field;
  return platform::json::Describe("MessageInfo", Field("Info", &MessageInfo::Info),
                                  Field("Message", &MessageInfo::Message),
                                  Field("IsEphemeral", &MessageInfo::IsEphemeral),
                                  Field("IsViewOnce", &MessageInfo::IsViewOnce),
                                  Field("RawMessage", &MessageInfo::RawMessage));
}

// The message's text: Message.conversation, else (a reply, a link
// preview, a desktop client) Message.extendedTextMessage.text. What the
// dialogue reads and the console shows as the text.
inline const std::string& MessageText(const MessageInfo& u) {
  return u.Message.Conversation.empty() ? u.Message.ExtendedTextMessage.Text : u.Message.Conversation;
}

//---------------------------------------------------------------------------
// Console forms. The preamble's "7 ", "8 " and "9 " lines and the whole
// record after them show these records as they always have: operators' log
// readers know those lines. Fields added later (at the end of a record)
// are left out of them.

template <std::size_t Shown, class Record>
void AppendLeadingFields(std::string& out, const Record& record) {
  out.push_back('{');
  boost::pfr::for_each_field(record, [&](const auto& field, std::size_t i) {
    if (i >= Shown) return;
    if (i > 0) out.push_back(' ');
    platform::console::Append(out, field);
  });
  out.push_back('}');
}

// Info: up to DeviceSentMeta (SenderAlt left out).
static_assert(boost::pfr::tuple_size_v<Info> == 14);
inline void AppendText(std::string& out, const Info& info) { AppendLeadingFields<13>(out, info); }
// Message: Conversation and MessageContextInfo (ExtendedTextMessage left out).
static_assert(boost::pfr::tuple_size_v<Message> == 3);
inline void AppendText(std::string& out, const Message& message) { AppendLeadingFields<2>(out, message); }

// Decodes a "Message" event into a fresh record; on a type error the other
// fields are still filled.
inline std::pair<MessageInfo, platform::Error> UnmarshalMessageInfo(std::string_view data) {
  return platform::json::Unmarshal<MessageInfo>(data);
}

}  // namespace routes
