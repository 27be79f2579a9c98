// The gateway's reply to an avatar query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace routes {

struct Data {
  std::string DirectPath;  // "DirectPath"
  std::string ID;          // "ID"
  std::string Type;        // "Type"
  std::string URL;         // "URL": where the picture can be downloaded
};
constexpr auto JsonFields(const Data*) {
  using platform::json::Field;
  return platform::json::Describe("Data", Field("DirectPath", &Data::DirectPath),
                                  Field("ID", &Data::ID), Field("Type", &Data::Type),
                                  Field("URL", &Data::URL));
}

struct Avatar {
  std::int64_t Code = 0;  // "code"
  routes::Data Data;      // "data"
  bool Success = false;   // "success"
};
constexpr auto JsonFields(const Avatar*) {
  using platform::json::Field;
  return platform::json::Describe("Avatar", Field("code", &Avatar::Code),
                                  Field("data", &Avatar::Data),
                                  Field("success", &Avatar::Success));
}

// Decodes the reply; on a type error the fields that did decode keep their
// values, on a syntax error nothing is filled.
inline std::pair<Avatar, platform::Error> UnmarshalAvatar(const std::string& data) {
  return platform::json::Unmarshal<Avatar>(data);
}

// What a reply to the avatar query makes GetAvatar download, in this order;
// both when the reply holds both signs (the default picture then replaces
// the sender's under the same name).
struct AvatarDownloads {
  bool picture = false;   // the sender's picture, at Data.URL: Code is 200
  bool fallback = false;  // the default picture: the reply reports code 500
};

// The gateway reports an error 500 by the text "code":500 anywhere in the
// reply, exactly so written (no space after the colon), whatever the decoded
// Code says: a reply that did not decode, or holds the text inside its data
// or at the start of a longer number, counts alike. The text is looked at
// here, once; callers decide on the result.
inline AvatarDownloads AvatarReplyAsks(const Avatar& decoded, std::string_view body) {
  return {.picture = decoded.Code == 200, .fallback = body.find("\"code\":500") != std::string_view::npos};
}

}  // namespace routes
