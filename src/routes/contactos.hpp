// The gateway's reply to a contact-list query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace routes {

struct Datum {
  std::string BusinessName;  // "BusinessName"
  std::string FirstName;     // "FirstName"
  bool Found = false;        // "Found"
  std::string FullName;      // "FullName"
  std::string PushName;      // "PushName"
};

struct Contacts {
  std::int64_t Code = 0;                // "code"
  std::map<std::string, Datum> Data;    // "data", keyed as the gateway sends it
  bool Success = false;                 // "success"
};

// Decodes the reply; on a type error the fields that did decode keep their
// values, on a syntax error nothing is filled.
std::pair<Contacts, platform::Error> UnmarshalContacts(const std::string& data);

}  // namespace routes
