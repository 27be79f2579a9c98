// A "Message" event envelope as a test posts it to the webhook (before the
// form encoding): {"event":{"Info":{...},"Message":{"conversation":...}},
// "type":"Message"}, Info's members in the order the gateway writes them.
// A test sets what matters to it; the rest are an ordinary text message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct MessageEventJson {
  std::string sender;      // the sender's chat address (Info.Sender)
  std::string text;        // Message.conversation
  // Info.ID: a fresh one for each Json() when unset (each call a new
  // message), none at all when empty.
  std::optional<std::string> id = std::nullopt;
  std::string push_name = "Ana";
  std::string chat = {};   // Info.Chat; empty: the sender's address
  bool from_me = false;    // Info.IsFromMe
  bool group = false;      // Info.IsGroup
  // Info.Timestamp; empty: the time of the Json() call. A fixed time would
  // age: with signed bodies, a message older than the redelivery window is
  // not run.
  std::string timestamp = {};

  std::string Json() const;
};

// RFC 3339 in UTC ("2026-12-15T07:30:00Z"), as far from now as asked.
std::string Timestamp(std::chrono::seconds from_now = {});

// A JSON string literal of any bytes, quotes included: the service decodes
// them back exactly (control characters as \u00XX, no other escaping).
std::string JsonString(std::string_view text);

// The chat address of a phone number: "<digits>@s.whatsapp.net".
std::string Address(std::string_view phone);

}  // namespace support
