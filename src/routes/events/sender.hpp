// Who wrote a chat message, by address. In chats addressed by phone number
// the sender is "<digits>@s.whatsapp.net"; in chats addressed by LID (the
// network's hidden identifiers) it is "<lid>@lid", and the gateway gives
// the sender's phone address beside it, in Info.SenderAlt, when it knows
// it. Lookups by phone number, the contact row and the avatar file use the
// phone address; replies go to Info.Sender, the address the chat is in.
#pragma once

#include <string>
#include <string_view>

#include "routes/events/messageinfo.hpp"

namespace routes {

inline constexpr std::string_view kLidServer = "@lid";
inline constexpr std::string_view kPhoneServer = "@s.whatsapp.net";

// "<lid>@lid".
bool IsLidAddress(std::string_view address);
// "<number>@s.whatsapp.net", the number not empty.
bool IsPhoneAddress(std::string_view address);

// The phone number of a chat address: the part before the first "@" (all
// of it when there is none).
std::string_view PhoneNumber(std::string_view address);

// The sender's phone address: Info.SenderAlt when Info.Sender is a LID
// address and SenderAlt a phone address, else Info.Sender.
const std::string& SenderPhoneAddress(const Info& info);

// The sender is a LID address and the event gives no phone address for it:
// its phone number is not known (its lookups find nobody).
bool SenderPhoneUnknown(const Info& info);

}  // namespace routes
