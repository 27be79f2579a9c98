// The gateway's reply to an avatar query.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/json_decode.hpp"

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

}  // namespace routes
