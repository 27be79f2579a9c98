// Decoding the gateway's contact-list reply.
#include "routes/contactos.hpp"

namespace routes {

std::pair<Contacts, platform::Error> UnmarshalContacts(const std::string& data) {
  Contacts contacts;
  platform::Error err = platform::json::DecodeJson(data, contacts);
  return {std::move(contacts), std::move(err)};
}

}  // namespace routes
