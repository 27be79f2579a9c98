// Decoding of the "Message" event.
#include "routes/messageinfo.hpp"

namespace routes {

std::pair<MessageInfo, platform::Error> UnmarshalMessageInfo(std::string_view data) {
  MessageInfo r;
  platform::Error err = platform::json::DecodeJson(data, r);
  return {std::move(r), std::move(err)};
}

}  // namespace routes
