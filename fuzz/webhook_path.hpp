// What the webhook does with a body short of printing and the pipeline:
// DecodeEvent, the same function the webhook calls. Shared by the fuzz
// target and the test that replays its corpus.
//
// An input that starts with a line "Content-Type: <value>" (ending in
// "\n") is a body of that content type, the rest of the input; any other
// input is a body without one, as early gateways posted them.
#pragma once

#include <string_view>
#include <variant>

#include "platform/console/console.hpp"
#include "routes/events/events.hpp"

namespace fuzz {

// Returns the length of all texts produced, so nothing is optimised away.
inline std::size_t RunWebhookPath(std::string_view input) {
  constexpr std::string_view kContentType = "Content-Type: ";
  std::string_view content_type;
  std::string_view body = input;
  if (input.starts_with(kContentType)) {
    const auto end = input.find('\n');
    if (end != std::string_view::npos) {
      content_type = input.substr(kContentType.size(), end - kContentType.size());
      body = input.substr(end + 1);
    }
  }
  const routes::DecodedEvent decoded = routes::DecodeEvent(body, content_type);
  std::size_t produced = decoded.error.Message().size();
  // Every alternative is printed whole, as the console would print it.
  produced += std::visit([](const auto& event) { return platform::console::Text(event); }, decoded.event).size();
  return produced;
}

}  // namespace fuzz
