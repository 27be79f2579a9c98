// Checks that a webhook request comes from the configured gateway: an
// HMAC-SHA256 signature of the body, a shared secret in the query, or both
// (none only where the operator waived them). The webhook's route runs the
// head's checks as soon as its head has arrived (RefuseWebhookHead: the
// secret, and that a signature is there), so that a stranger's body is
// never read; the handler then checks the signature against the body
// (RefuseWebhookBody).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.hpp"
#include "settings/settings.hpp"

namespace routes {

// Why the request fails a check the settings turn on, e.g. "wrong secret";
// empty when it passes them all (or none is on).
std::string CheckWebhookAuth(const platform::http::Request& r, const settings::Settings& s);

// The same on the head alone, before the body is read: the secret, and
// that a signature is there when one is required.
std::string CheckWebhookHead(const platform::http::Request& r, const settings::Settings& s);

// The refusal of a request that failed a check: its one console line (at
// most one a second for each client address, with the count of those not
// shown), and an empty 401.
platform::http::Response Reject(const platform::http::Request& r, const std::string& reason);

// The webhook route's head check: refuses a request that fails
// CheckWebhookHead.
std::optional<platform::http::Response> RefuseWebhookHead(const platform::http::Request& r,
                                                           const settings::Settings& s);
// The handler's check once the body is in: refuses a request that fails
// CheckWebhookAuth.
std::optional<platform::http::Response> RefuseWebhookBody(const platform::http::Request& r,
                                                           const settings::Settings& s);

// Lower-case hex HMAC-SHA256 of the body under the key.
std::string SignBody(std::string_view key, std::string_view body);

// At start-up: one warning line when neither check is configured
// (the operator waived them).
void WarnIfUnauthenticated(const settings::Settings& s);

}  // namespace routes
