// The sender's addresses.
#include "routes/events/sender.hpp"

namespace routes {

bool IsLidAddress(std::string_view address) { return address.ends_with(kLidServer); }

bool IsPhoneAddress(std::string_view address) {
  return address.size() > kPhoneServer.size() && address.ends_with(kPhoneServer);
}

std::string_view PhoneNumber(std::string_view address) { return address.substr(0, address.find('@')); }

// The result refers to a string inside info, so it must not outlive info.
const std::string& SenderPhoneAddress(const Info& info) {
  return IsLidAddress(info.Sender) && IsPhoneAddress(info.SenderAlt) ? info.SenderAlt : info.Sender;
}

// False for any sender that is not a LID address, even when SenderAlt is empty.
bool SenderPhoneUnknown(const Info& info) { return IsLidAddress(info.Sender) && !IsPhoneAddress(info.SenderAlt); }

}  // namespace routes
