// Stale and ID-less signed messages.
#include "delivery/signed_replay.hpp"

#include <openssl/sha.h>

#include <array>

#include "platform/console/console.hpp"
#include "platform/timestamp.hpp"

namespace delivery {

namespace {
constexpr const char* kStale = "Signed message older than the redelivery window, not run: message";
constexpr std::string_view kBodyIdPrefix = "body-sha256:";
}  // namespace

bool SignedBodies(const settings::Settings& s) { return !s.webhookHmacKey.empty(); }

bool StaleSigned(const routes::MessageInfo& m, const settings::Settings& s,
                 std::chrono::system_clock::time_point now) {
  // Without a key the answer is false whatever the age, and the timestamp is not even parsed.
  if (!SignedBodies(s)) return false;
  const auto sent = platform::ParseRfc3339(m.Info.Timestamp);
  // The comparison is strict: a message exactly as old as the window still runs, and one stamped
  // in the future has a negative age and runs too.
  return sent && now - *sent > s.redeliveryWindow;
}

void PrintStaleSigned(const routes::MessageInfo& m) {
  platform::console::Println(kStale, m.Info.ID, "in chat", m.Info.Chat, "sent", m.Info.Timestamp);
}

// Hashes the bytes as they came, so the same event with different spacing gets another ID. The
// result is 76 characters: 12 of prefix and 64 of hex.
std::string BodyId(std::string_view raw_event) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(raw_event.data()), raw_event.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kBodyIdPrefix);
  for (const unsigned char byte : digest) {
    // High half first: byte 0xA7 gives index 10, 'a', then index 7, '7'.
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 15]);
  }
  return id;
}

}  // namespace delivery
