// What the webhook does with a body short of printing and the pipeline:
// "jsondata=" removal, unescaping, the envelope and every event decoder.
// Shared by the fuzz target and the test that replays its corpus.
#pragma once

#include <string_view>

#include "platform/console.hpp"
#include "platform/json_decode.hpp"
#include "routes/chatpresence.hpp"
#include "routes/formbody.hpp"
#include "routes/messageinfo.hpp"
#include "routes/receipt.hpp"
#include "routes/webhook.hpp"

namespace fuzz {

// Returns the length of all texts produced, so nothing is optimised away.
inline std::size_t RunWebhookPath(std::string_view body) {
  auto [text, unescape_err] = routes::QueryUnescape(routes::StripJsondata(body));
  if (unescape_err) return unescape_err.Message().size();
  routes::dt e;
  std::size_t produced = platform::json::DecodeJson(text, e).Message().size();
  auto [u, u_err] = routes::UnmarshalMessageInfo(e.Event.text);
  auto [r, r_err] = routes::UnmarshalReceipt(e.Event.text);
  auto [p, p_err] = routes::UnmarshalChatPresence(e.Event.text);
  produced += platform::console::Text(e.Type, u, u_err, r, r_err, p, p_err).size();
  return produced;
}

}  // namespace fuzz
