// Digits of phone numbers.
#include "functions/phone.hpp"

namespace functions {

// One pass keeps the ASCII digits, and PhoneRecipient reuses it, falling back on an empty result.
std::string PhoneDigits(std::string_view phone) {
  std::string digits;
  for (const char c : phone) {
    // The range test also holds for negative chars, which std::isdigit must not be given.
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

std::string PhoneRecipient(std::string_view phone) {
  std::string digits = PhoneDigits(phone);
  return digits.empty() ? std::string(phone) : digits;
}

}  // namespace functions
