// Replays of signed webhook bodies. A body signed with the HMAC key stays
// valid for ever: someone who captured one could post it again once the
// redelivery record that would catch it as a repeat has gone (after
// REDELIVERY_WINDOW). So when the webhook is authenticated by signature, a
// chat message whose Info.Timestamp is older than the window is not run,
// and one without an ID is known by its event's digest within the window.
// A secret in the URL travels with every captured request and proves
// nothing about its age, so neither applies to it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "routes/events/messageinfo.hpp"
#include "settings/settings.hpp"

namespace delivery {

// Whether webhook bodies are signed (WEBHOOK_HMAC_KEY is set).
bool SignedBodies(const settings::Settings& s);

// Whether the message is a signed one too old to run at `now`: signed
// webhooks only, and a Timestamp that reads as a time (one that does not
// came from the gateway itself, which signed it, and runs).
bool StaleSigned(const routes::MessageInfo& m, const settings::Settings& s, std::chrono::system_clock::time_point now);

// The line printed in place of a stale signed message's run.
void PrintStaleSigned(const routes::MessageInfo& m);

// What stands for the ID of a message without one, when bodies are signed:
// "body-sha256:" and the hex SHA-256 of its event as it came.
std::string BodyId(std::string_view raw_event);

}  // namespace delivery
