// What happens to every decoded chat message, on a thread of the webhook
// request's own.
#pragma once

#include <string_view>

#include "routes/messageinfo.hpp"

namespace routes {

// Why a message runs no steps at all, as the line printed for it; empty
// when it runs them. The account's own messages are not answered (a gateway
// that echoes outgoing texts would otherwise make the account talk to
// itself), and a message without a sender has nobody to record or answer.
std::string_view pipelineSkipped(const MessageInfo& u);

// Runs the steps for one message in their fixed order; a text longer than
// kLongestText is not interpreted (one line says so).
void pipeline(const MessageInfo& u);

}  // namespace routes
