// The readiness checks of this service, from its settings: each database
// reachable and its account let in (a ping on a connection of the check's
// own, so that a pool whose connections are all busy does not look like a
// database that is down), and in queue mode the queue's tables readable.
#pragma once

#include <vector>

#include "platform/readiness.hpp"
#include "settings/settings.hpp"

namespace routes {

std::vector<platform::ReadinessCheck> ReadinessChecks(const settings::Settings& s);

}  // namespace routes
