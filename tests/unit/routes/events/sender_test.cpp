// The sender's addresses: which one stands for the sender's phone.
#include "routes/events/sender.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sender, PhoneAddressOfEachKindOfSender) {
  const struct {
    const char* sender;
    const char* sender_alt;
    const char* phone_address;
    bool unknown;
  } cases[] = {
      // Chats addressed by phone number: SenderAlt is empty or the LID.
      {"18095551234@s.whatsapp.net", "", "18095551234@s.whatsapp.net", false},
      {"18095551234@s.whatsapp.net", "203498571234567@lid", "18095551234@s.whatsapp.net", false},
      // Chats addressed by LID.
      {"203498571234567@lid", "18095551234@s.whatsapp.net", "18095551234@s.whatsapp.net", false},
      {"203498571234567@lid", "", "203498571234567@lid", true},
      {"203498571234567@lid", "@s.whatsapp.net", "203498571234567@lid", true},
      {"203498571234567@lid", "120363040000000000@g.us", "203498571234567@lid", true},
      // No sender at all, or another kind of address: as it is.
      {"", "18095551234@s.whatsapp.net", "", false},
      {"status@broadcast", "18095551234@s.whatsapp.net", "status@broadcast", false},
  };
  for (const auto& c : cases) {
    routes::Info info;
    info.Sender = c.sender;
    info.SenderAlt = c.sender_alt;
    EXPECT_EQ(routes::SenderPhoneAddress(info), c.phone_address) << c.sender << " / " << c.sender_alt;
    EXPECT_EQ(routes::SenderPhoneUnknown(info), c.unknown) << c.sender << " / " << c.sender_alt;
  }
}

TEST(Sender, PhoneNumberIsThePartBeforeTheFirstAt) {
  EXPECT_EQ(routes::PhoneNumber("18095551234@s.whatsapp.net"), "18095551234");
  EXPECT_EQ(routes::PhoneNumber("a@b@c"), "a");
  EXPECT_EQ(routes::PhoneNumber("18095551234"), "18095551234");
  EXPECT_EQ(routes::PhoneNumber(""), "");
}

}  // namespace
