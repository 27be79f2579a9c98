// Building Message event envelopes for the tests.
#include "support/message_event.hpp"

#include <atomic>
#include <ctime>

namespace support {

// Bytes of 0x20 and above, other than quote and backslash, pass through as they are, so UTF-8 text
// stays readable.
std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xc3 would be negative: it would count as below 0x20
    // and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Timestamp(std::chrono::seconds from_now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string Address(std::string_view phone) { return std::string(phone) + "@s.whatsapp.net"; }

std::string MessageEventJson::Json() const {
  static std::atomic<long> messages{0};
  const std::string message_id = id.value_or("3EB0C767D71D" + std::to_string(messages++));
  std::string info = R"("Chat":)" + JsonString(chat.empty() ? sender : chat) + R"(,"Sender":)" + JsonString(sender) +
                     R"(,"IsFromMe":)" + (from_me ? "true" : "false") + R"(,"IsGroup":)" + (group ? "true" : "false");
  if (!message_id.empty()) info += R"(,"ID":)" + JsonString(message_id);
  info += R"(,"Type":"text","PushName":)" + JsonString(push_name) + R"(,"Timestamp":)" + JsonString(timestamp.empty() ? Timestamp() : timestamp);
  return R"({"event":{"Info":{)" + info + R"(},"Message":{"conversation":)" + JsonString(text) +
         R"(}},"type":"Message"})";
}

}  // namespace support
