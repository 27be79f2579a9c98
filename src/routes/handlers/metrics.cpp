// The metrics at "/metrics", for a Prometheus server's scrapes: the
// counters and gauges as they stand, in the text exposition format. They
// tell how busy the service is and what it does, so they are answered only
// to this host (loopback addresses) or, when METRICS_TOKEN is set, to a
// scraper that bears it as "Authorization: Bearer <token>".
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>

#include "routes/metrics.hpp"
#include "routes/routes.hpp"

namespace routes {

namespace {
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kBearer = "Bearer ";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// The token compared in constant time: digests of equal length, so that
// neither the token's bytes nor its length leak through the time taken.
bool BearsToken(const platform::http::Request& r, const std::string& token) {
  if (token.empty()) return false;
  const auto header = r.headers[boost::beast::http::field::authorization];
  const std::string_view value(header.data(), header.size());
  if (!value.starts_with(kBearer)) return false;
  const Digest given = Sha256(value.substr(kBearer.size()));
  const Digest expected = Sha256(token);
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}
}  // namespace

platform::http::Response MetricsPage(const Metrics& m, const platform::http::Request& r, const std::string& token) {
  if (!platform::http::FromLoopback(r) && !BearsToken(r, token)) return platform::http::TextError(403, "forbidden");
  platform::http::Response res;
  res.headers.emplace_back("Content-Type", kTextFormat);
  res.body = m.Text();
  return res;
}

}  // namespace routes
