// Optional checks that a webhook request comes from the configured gateway:
// an HMAC-SHA256 signature of the body, a shared secret in the query, or both.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_server.hpp"
#include "settings/settings.hpp"

namespace routes {

// Why the request fails a check the settings turn on, e.g. "wrong secret";
// empty when it passes them all (or none is on).
std::string CheckWebhookAuth(const platform::http::Request& r, const settings::Settings& s);

// Lower-case hex HMAC-SHA256 of the body under the key.
std::string SignBody(std::string_view key, std::string_view body);

// At start-up: one warning line when neither check is configured.
void WarnIfUnauthenticated();

}  // namespace routes
