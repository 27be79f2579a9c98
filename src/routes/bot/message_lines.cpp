// The console lines of a chat message.
#include "routes/bot/message_lines.hpp"

#include <string>

#include "platform/console/console.hpp"
#include "routes/bot/analisis.hpp"

namespace routes {

namespace {
constexpr const char* kEventMessage = "Event Message -> ";
}  // namespace

void PrintMessageLines(const MessageEvent& event) {
  using platform::console::Colour;
  const std::string& text = MessageText(event.message);
  const bool too_long = text.size() > kLongestText;
  // An event longer than the longest text is cut alike, whatever field
  // makes it long.
  platform::console::PrintColoured(Colour::kRed, kEventMessage + platform::console::Shortened(event.raw, kLongestText));
  if (event.error) platform::console::Println(event.error);
  platform::console::PrintColoured(Colour::kYellow,
                                   too_long ? platform::console::Shortened(text, kLongestText) : text);
}

}  // namespace routes
