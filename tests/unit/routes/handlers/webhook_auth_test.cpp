// Webhook authentication: the signature and the secret, alone and together.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "routes/handlers/webhook_auth.hpp"

namespace {

// The digest is written as 64 lower-case hex digits; the signature rows below depend on that case.
TEST(WebhookAuth, SignBodyIsHexHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(routes::SignBody("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// CheckWebhookAuth returns the reason for refusal, or "" when the request passes. An empty setting
// turns its check off, and with both set both must pass. The secret is compared after form
// decoding, so "s3+cr%2Bt" matches "s3 cr+t". A query without the parameter is "missing", while
// "secret=" is given but "wrong".
TEST(WebhookAuth, ChecksTheConfiguredParts) {
  const std::string body = "jsondata=%7B%7D";
  // The signature covers the body as received, still form-encoded, so it has to be checked before
  // the body is stripped or unescaped.
  const std::string good_signature = routes::SignBody("k3y", body);
  std::string upper_signature = good_signature;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. The same digest in upper case must be refused, as the hex text is compared exactly.
  for (char& c : upper_signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string key, secret;  // settings
    std::string query;
    std::string signature;  // "" for no header
    std::string reason;
  } cases[] = {
      {"nothing configured", "", "", "", "", ""},
      {"secret passes", "", "s3 cr+t", "a=1&secret=s3+cr%2Bt", "", ""},
      {"secret missing", "", "s3", "a=1", "", "missing secret"},
      {"secret empty", "", "s3", "secret=", "", "wrong secret"},
      {"secret wrong", "", "s3", "secret=s4", "", "wrong secret"},
      {"secret prefix", "", "s3", "secret=s", "", "wrong secret"},
      {"signature passes", "k3y", "", "", good_signature, ""},
      {"signature missing", "k3y", "", "", "", "missing signature"},
      {"signature wrong", "k3y", "", "", routes::SignBody("other", body), "wrong signature"},
      {"signature upper case", "k3y", "", "", upper_signature, "wrong signature"},
      {"signature truncated", "k3y", "", "", good_signature.substr(0, 10), "wrong signature"},
      {"both pass", "k3y", "s3", "secret=s3", good_signature, ""},
      {"both, secret wrong", "k3y", "s3", "secret=x", good_signature, "wrong secret"},
      {"both, signature wrong", "k3y", "s3", "secret=s3", "00", "wrong signature"},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.webhookHmacKey = c.key;
    s.webhookSecret = c.secret;
    platform::http::Request r;
    r.method = boost::beast::http::verb::post;
    r.query = c.query;
    r.body = body;
    // With no signature in the row the header is left out altogether, which is what gives "missing
    // signature" instead of "wrong signature".
    if (!c.signature.empty()) r.headers.set("X-Hmac-Signature", c.signature);
    EXPECT_EQ(routes::CheckWebhookAuth(r, s), c.reason) << c.name;
  }
}

TEST(WebhookAuth, HeadCheckNeedsNoBody) {
  // What can be told before the body: the secret, and whether a signature
  // is there at all; whether it is the right one waits for the body.
  const struct {
    const char* name;
    std::string key, secret;
    std::string query;
    std::string signature;
    std::string reason;
  } cases[] = {
      {"secret passes", "", "s3", "secret=s3", "", ""},
      {"secret wrong", "", "s3", "secret=s4", "", "wrong secret"},
      {"signature present", "k3y", "", "", "anything", ""},
      {"signature missing", "k3y", "", "", "", "missing signature"},
      {"secret before signature", "k3y", "s3", "", "", "missing secret"},
  };
  // The request's body stays empty here, so a signature of "anything" passes this check and would
  // only be refused by CheckWebhookAuth. When both parts are missing, the secret is the one
  // reported.
  for (const auto& c : cases) {
    settings::Settings s;
    s.webhookHmacKey = c.key;
    s.webhookSecret = c.secret;
    platform::http::Request r;
    r.method = boost::beast::http::verb::post;
    r.query = c.query;
    if (!c.signature.empty()) r.headers.set("X-Hmac-Signature", c.signature);
    EXPECT_EQ(routes::CheckWebhookHead(r, s), c.reason) << c.name;
  }
}

}  // namespace
