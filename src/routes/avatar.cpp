// Decoding the gateway's avatar reply.
#include "routes/avatar.hpp"

namespace routes {

std::pair<Avatar, platform::Error> UnmarshalAvatar(const std::string& data) {
  Avatar avatar;
  platform::Error err = platform::json::DecodeJson(data, avatar);
  return {std::move(avatar), std::move(err)};
}

}  // namespace routes
