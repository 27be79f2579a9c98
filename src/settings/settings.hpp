// The deployment's settings: one record, loaded once at start by main from
// the environment and the optional file velomar.env, read-only after; main
// hands each part what it needs.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alerts/settings.hpp"
#include "platform/error.hpp"

namespace settings {

// How chat messages are run: on the webhook request that brought them,
// which answers when their steps end (direct), or stored in the contacts
// database's message queue and answered at once, the workers of every
// instance sharing the database running them (queue).
enum class Delivery { kDirect, kQueue };

// The method of the gateway's avatar request: POST (current gateways, which
// answer a GET with 405), GET (gateways before late 2022, which take no
// POST), or POST until the gateway answers 405, then GET (auto).
enum class AvatarMethod { kAuto, kPost, kGet };

struct Settings {
  std::string trackingDSN;
  std::string contactsDSN;
  std::string gatewayURL;
  std::string gatewayToken;
  std::string participantJID;
  std::string fallbackAvatarURL;
  std::string mapsSearchURL;
  std::string webhookHmacKey;  // optional: signs webhook bodies
  std::string webhookSecret;   // optional: ?secret= in the webhook URL
  std::string metricsToken;    // optional: /metrics to any client bearing it (else loopback only)
  unsigned short port = 8081;  // the web front's port, on all interfaces
  // How long a chat message's delivery is remembered, so that the gateway's
  // later attempts are recognised as repeats.
  std::chrono::seconds redeliveryWindow = std::chrono::hours(24);
  // How long a stop waits for the requests in progress before cutting them.
  std::chrono::seconds drainTimeout = std::chrono::seconds(60);
  std::string webhookAuth;     // "none": the operator waives webhook authentication
  Delivery delivery = Delivery::kDirect;
  AvatarMethod gatewayAvatarMethod = AvatarMethod::kAuto;
  // Queue mode: the waits before the runs after a message's first, second,
  // ... run ended in a gateway transport failure; after the last, the
  // message is marked failed.
  std::vector<std::chrono::seconds> queueRetryDelays{std::chrono::seconds(30), std::chrono::seconds(60),
                                                     std::chrono::seconds(120), std::chrono::seconds(240)};
  // Queue mode: how long a worker holds a message without renewing its
  // lease; after a crash, its messages are run again this long after.
  std::chrono::seconds queueLease = std::chrono::seconds(60);
  // Queue mode: messages this instance runs at once. A dialogue mostly
  // waits in its pauses, as a coroutine holding no thread, so many are
  // cheap (some kilobytes each).
  unsigned queueInProgress = 20000;
  // Dialogues (chat messages whose replies are on their way) in progress at
  // most; above it a chat message waits for its turn. The default
  // holds the 50,000 held dialogues the service is sized for, and at about
  // 8 KiB a dialogue bounds their memory near 512 MiB.
  std::size_t maxDialogues = 65536;
  // Bytes of request bodies held at once, being read or handled, across all
  // connections; a body that would pass it is refused with 503.
  std::size_t bodyBudget = std::size_t{256} << 20;
  // Engine commands (src/engine/): with both set, ON and OFF send commands
  // to the tracking server's API; with neither, they are acknowledged only.
  std::string trackingApiURL;    // scheme, host and port, no trailing slash
  std::string trackingApiToken;  // the API token; never printed
  std::chrono::seconds engineConfirmWindow = std::chrono::seconds(60);
  double engineStopMaxSpeedKmh = 20;
  unsigned engineCommandsPerHour = 10;
  bool EngineCommandsOn() const { return !trackingApiURL.empty() && !trackingApiToken.empty(); }
  // The tracking server's events and the alerts they make (src/alerts/).
  alerts::AlertSettings alerts;
};

// Where a value comes from: the environment, then the file.
using Source = std::map<std::string, std::string>;

// Parses KEY=VALUE lines; blank lines and lines starting with # are skipped,
// an optional "export " prefix and one pair of surrounding quotes are removed.
Source ParseEnvFile(const std::string& text);

struct LoadResult {
  Settings values;
  std::vector<std::string> missing;  // names of required settings not given
  std::vector<std::string> invalid;  // "NAME: why" for values that cannot be used
  // Neither WEBHOOK_SECRET nor WEBHOOK_HMAC_KEY is set and the operator has
  // not waived them with WEBHOOK_AUTH=none: anyone could post events.
  bool webhook_open = false;
  // One of TRACKING_API_URL and TRACKING_API_TOKEN is set without the other.
  bool engine_half_set = false;
};

// Fills the settings from the environment lookup, falling back to the file's
// values and then to the local defaults.
LoadResult Resolve(const Source& environment, const Source& file);

// Loads the settings from the real environment and ./velomar.env. On
// missing or invalid settings, or webhook authentication neither set nor
// waived, the error holds one line for each (each ending in a newline),
// for standard error; main then ends the process with status 2.
std::pair<Settings, platform::Error> Load();

}  // namespace settings
