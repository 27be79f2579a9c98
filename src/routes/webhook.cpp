// The gateway's webhook: reads, decodes and dispatches one event. Every
// request ends with an empty 200 unless its body could not be read or it
// fails a configured authentication check.
#include "routes/webhook.hpp"

#include "platform/console.hpp"
#include "platform/json_decode.hpp"
#include "routes/chatpresence.hpp"
#include "routes/formbody.hpp"
#include "routes/messageinfo.hpp"
#include "routes/pipeline.hpp"
#include "routes/receipt.hpp"
#include "routes/routes.hpp"
#include "routes/webhook_auth.hpp"
#include "settings/settings.hpp"

namespace routes {

namespace {

using platform::console::Colour;
using platform::console::Println;
using verb = boost::beast::http::verb;

constexpr const char* kEventMessage = "Event Message -> ";

// A chat message's steps wait for the gateway, the databases and the
// dialogue's pauses: the reply is deferred until they are done.
void messageEvent(const dt& e, platform::http::Response& res) {
  platform::console::PrintColoured(Colour::kRed, kEventMessage + e.Event.text);
  auto [u, err] = UnmarshalMessageInfo(e.Event.text);
  if (err) Println(err);
  platform::console::PrintColoured(Colour::kYellow, u.Message.Conversation);
  res.deferred = [u = std::move(u)] {
    pipeline(u);
    return platform::http::Response{};
  };
}

}  // namespace

platform::http::Response webhook(const platform::http::Request& r) {
  platform::http::Response res;
  if (r.method == verb::get) return res;
  if (r.method != verb::post) return res;

  if (r.body_error) {
    Println("Error reading body:", r.body_error);
    res.status = 400;
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.body = "can't read body\n";
    return res;
  }
  // The head was checked before the body came; the signature needs the body.
  if (const std::string reason = CheckWebhookAuth(r, settings::Get()); !reason.empty()) return Reject(r, reason);

  // Events are decoded on the server's event loops, which live long and
  // decode one event after another.
  platform::json::KeepParsersOnThisThread();
  auto [text, unescape_err] = QueryUnescape(StripJsondata(r.body));
  if (unescape_err) {
    Println(unescape_err);
    return res;
  }
  dt e;
  if (platform::Error err = platform::json::DecodeJson(text, e)) Println(err);

  if (e.Type == "ChatPresence") {
    if (auto [presence, err] = UnmarshalChatPresence(e.Event.text); err) Println(err);
  } else if (e.Type == "Message") {
    messageEvent(e, res);
  } else if (e.Type == "ReadReceipt") {
    if (auto [receipt, err] = UnmarshalReceipt(e.Event.text); err) Println(err);
  }
  return res;
}

}  // namespace routes
