// How a chat message shows on the console when it is taken on: the red
// line with its event as received and the yellow line with its text.
#pragma once

#include "routes/events/events.hpp"

namespace routes {

// The red event line, the event's decode error if any, and the yellow text
// line. A text too long to be interpreted is shown once, cut, and an event
// longer than that is cut alike.
void PrintMessageLines(const MessageEvent& event);

}  // namespace routes
