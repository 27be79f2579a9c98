// What happens to every decoded chat message, on a thread of the webhook
// request's own.
#pragma once

#include "routes/messageinfo.hpp"

namespace routes {

// Runs the steps for one message in their fixed order.
void pipeline(const MessageInfo& u);

}  // namespace routes
