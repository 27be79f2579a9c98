// Decoding of the "ChatPresence" event.
#include "routes/chatpresence.hpp"

namespace routes {

std::pair<ChatPresence, platform::Error> UnmarshalChatPresence(std::string_view data) {
  ChatPresence r;
  platform::Error err = platform::json::DecodeJson(data, r);
  return {std::move(r), std::move(err)};
}

}  // namespace routes
