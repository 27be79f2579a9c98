// Webhook authentication. Both checks compare in constant time, and no
// line ever shows the secret, the key or the expected signature.
#include "routes/handlers/webhook_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "platform/console/console.hpp"
#include "platform/console/limited.hpp"
#include "routes/events/formbody.hpp"

namespace routes {

namespace {

// Decides from a request and the settings whether the request may go on, and builds the 401 when
// it may not. The checks hand back a reason, an empty one meaning accepted; the two Refuse
// functions turn a reason into a logged reply and an empty one into nullopt. A check whose setting
// is empty is passed over. The body stage repeats the secret check, so it does not depend on the
// head stage having run. The limiter inside Reject is the one piece of state kept between
// requests.
constexpr std::string_view kSignatureHeader = "X-Hmac-Signature";
constexpr std::string_view kSecretParam = "secret";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// The first value of the query parameter, unescaped; nullopt when absent.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  // Each turn cuts one pair off the front, so the loop ends. A pair whose name or value does not
  // unescape is passed over and the search goes on: for the name "secret",
  // "a=1&secret=%zz&secret=x" yields "x".
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    auto [key, key_err] = QueryUnescape(pair.substr(0, eq));
    if (key_err || key != name) continue;
    // A name without "=" counts as present with an empty value, not as absent.
    auto [value, value_err] = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value_err) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string SignBody(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  // HMAC stores the digest's length here: 32 bytes for SHA-256, hence 64 characters of hex.
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so the byte 0xa7 becomes "a7".
    hex.push_back(kHex[mac[i] >> 4]);
    hex.push_back(kHex[mac[i] & 15]);
  }
  return hex;
}

namespace {

std::string CheckSecret(const platform::http::Request& r, const settings::Settings& s) {
  if (!s.webhookSecret.empty()) {
    const auto given = QueryParam(r.query, kSecretParam);
    if (!given) return "missing secret";
    // Digests of equal length, so the comparison does not leak the length.
    const Digest a = Sha256(*given);
    const Digest b = Sha256(s.webhookSecret);
    if (CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) return "wrong secret";
  }
  return {};
}

boost::beast::http::fields::const_iterator Signature(const platform::http::Request& r) {
  // Beast matches field names without regard to case, so "x-hmac-signature" is found too; end()
  // means the header is absent.
  return r.headers.find(boost::beast::string_view(kSignatureHeader.data(), kSignatureHeader.size()));
}

constexpr const char* kMissingSignature = "missing signature";

}  // namespace

std::string CheckWebhookHead(const platform::http::Request& r, const settings::Settings& s) {
  if (std::string reason = CheckSecret(r, s); !reason.empty()) return reason;
  if (!s.webhookHmacKey.empty() && Signature(r) == r.headers.end()) return kMissingSignature;
  return {};
}

std::string CheckWebhookAuth(const platform::http::Request& r, const settings::Settings& s) {
  // The secret goes first, so a request that fails both checks is reported for its secret and no
  // HMAC is computed for it.
  if (std::string reason = CheckSecret(r, s); !reason.empty()) return reason;
  if (!s.webhookHmacKey.empty()) {
    const auto it = Signature(r);
    if (it == r.headers.end()) return kMissingSignature;
    const std::string expected = SignBody(s.webhookHmacKey, r.body);
    const auto given = it->value();
    // The sizes must be compared first: CRYPTO_memcmp reads expected.size() bytes from both sides
    // and would run past the end of a shorter header. The match is exact, so the same signature in
    // upper-case hex is refused.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
      return "wrong signature";
    }
  }
  return {};
}

platform::http::Response Reject(const platform::http::Request& r, const std::string& reason) {
  // Anyone who reaches the port can send requests that fail: one line a
  // second per client address, the others counted in the next.
  static platform::console::LimitedLines rejections;
  rejections.Println(platform::http::PeerAddress(r.peer), "webhook: rejected request from " + r.peer + ": " + reason);
  platform::http::Response res;
  res.status = 401;
  return res;
}

std::optional<platform::http::Response> RefuseWebhookHead(const platform::http::Request& r,
                                                           const settings::Settings& s) {
  const std::string reason = CheckWebhookHead(r, s);
  if (reason.empty()) return std::nullopt;
  return Reject(r, reason);
}

std::optional<platform::http::Response> RefuseWebhookBody(const platform::http::Request& r,
                                                           const settings::Settings& s) {
  const std::string reason = CheckWebhookAuth(r, s);
  if (reason.empty()) return std::nullopt;
  return Reject(r, reason);
}

void WarnIfUnauthenticated(const settings::Settings& s) {
  if (s.webhookHmacKey.empty() && s.webhookSecret.empty()) {
    platform::console::Println(
        "webhook: WEBHOOK_HMAC_KEY and WEBHOOK_SECRET are not set; /webhook accepts unauthenticated events");
  }
}

}  // namespace routes
