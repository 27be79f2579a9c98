// Phone numbers as the tracking platform keeps them: tc_users.phone is free
// text, and operators write "+1 809-555-3300", "1 (809) 555 3300" or
// "18095553300" for one number. Its digits are what identifies it, and what
// the gateway parses as a recipient.
#pragma once

#include <string>
#include <string_view>

namespace functions {

// The digits of the text, in order ("+1 809-555-3300" gives 18095553300).
std::string PhoneDigits(std::string_view phone);

// Where a text to a registered phone goes: its digits, or the phone as
// stored when it holds none.
std::string PhoneRecipient(std::string_view phone);

}  // namespace functions
