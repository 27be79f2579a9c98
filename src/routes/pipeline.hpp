// What happens to every decoded chat message, on the webhook request's thread.
#pragma once

#include "routes/messageinfo.hpp"

namespace routes {

// Runs the steps for one message in their fixed order.
void pipeline(const MessageInfo& u);

}  // namespace routes
