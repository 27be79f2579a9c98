// The gateway's reply to a contact-list query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace routes {

struct Datum {
  std::string BusinessName;  // "BusinessName"
  std::string FirstName;     // "FirstName"
  bool Found = false;        // "Found"
  std::string FullName;      // "FullName"
  std::string PushName;      // "PushName"
};
constexpr auto JsonFields(const Datum*) {
  using platform::json::Field;
  return platform::json::Describe(
      "Datum", Field("BusinessName", &Datum::BusinessName), Field("FirstName", &Datum::FirstName),
      Field("Found", &Datum::Found), Field("FullName", &Datum::FullName),
      Field("PushName", &Datum::PushName));
}

struct Contacts {
  std::int64_t Code = 0;              // "code"
  std::map<std::string, Datum> Data;  // "data", keyed as the gateway sends it
  bool Success = false;               // "success"
};
constexpr auto JsonFields(const Contacts*) {
  using platform::json::Field;
  return platform::json::Describe("Contacts", Field("code", &Contacts::Code),
                                  Field("data", &Contacts::Data),
                                  Field("success", &Contacts::Success));
}

// Decodes the reply; on a type error the fields that did decode keep their
// values, on a syntax error nothing is filled.
inline std::pair<Contacts, platform::Error> UnmarshalContacts(const std::string& data) {
  return platform::json::Unmarshal<Contacts>(data);
}

}  // namespace routes
