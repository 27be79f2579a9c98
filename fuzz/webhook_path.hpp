// What the webhook does with a body short of printing and the pipeline:
// DecodeEvent, the same function the webhook calls. Shared by the fuzz
// target and the test that replays its corpus.
#pragma once

#include <string_view>
#include <variant>

#include "platform/console/console.hpp"
#include "routes/events/events.hpp"

namespace fuzz {

// Returns the length of all texts produced, so nothing is optimised away.
inline std::size_t RunWebhookPath(std::string_view body) {
  const routes::DecodedEvent decoded = routes::DecodeEvent(body);
  std::size_t produced = decoded.error.Message().size();
  // Every alternative is printed whole, as the console would print it.
  produced += std::visit([](const auto& event) { return platform::console::Text(event); }, decoded.event).size();
  return produced;
}

}  // namespace fuzz
