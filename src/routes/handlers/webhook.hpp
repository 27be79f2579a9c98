// The gateway's webhook: authenticates, decodes and hands each chat message
// over to the delivery, and answers by what became of it.
#pragma once

#include "delivery/outcome.hpp"
#include "platform/http/server.hpp"

namespace routes {

// The reply to a delivery's outcome: an empty 200 once the message is taken
// care of (run, stored, a repeat, skipped); 503 "can't store message" when
// the queue could not store it, so that the gateway delivers it again. A
// direct run that failed has no reply: its failure closes the connection
// (the failures' outcomes, never answered, get 500 should one come).
platform::http::Response Answer(delivery::Outcome outcome);

}  // namespace routes
