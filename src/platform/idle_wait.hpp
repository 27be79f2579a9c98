// Long waits on threads that do little else: a dialogue's reply pause holds
// its thread for seconds, and thousands may be held at once.
#pragma once

#include <chrono>

namespace platform {

// Sleeps for `pause`, after giving back to the system the pages of this
// thread's stack below the caller's frame: the gateway and database calls
// made before the pause went deeper, and those pages would otherwise stay
// resident, unused, for the whole wait.
void IdleWait(std::chrono::milliseconds pause);

}  // namespace platform
