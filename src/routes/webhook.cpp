// The gateway's webhook: reads, decodes and dispatches one event. Every
// request ends with an empty 200 unless its body could not be read, it
// fails a configured authentication check or a chat message's steps are
// abandoned. Each chat message runs once (see redelivery.hpp).
#include "routes/webhook.hpp"

#include "platform/console.hpp"
#include "platform/json_decode.hpp"
#include "routes/chatpresence.hpp"
#include "routes/analisis.hpp"
#include "routes/formbody.hpp"
#include "routes/messageinfo.hpp"
#include "routes/pipeline.hpp"
#include "routes/receipt.hpp"
#include "routes/redelivery.hpp"
#include "routes/routes.hpp"
#include "routes/webhook_auth.hpp"
#include "routes/service.hpp"

namespace routes {

namespace {

using platform::console::Colour;
using platform::console::Println;
using verb = boost::beast::http::verb;

constexpr const char* kEventMessage = "Event Message -> ";
constexpr const char* kRepeated = "Repeated delivery, not run again: message";

// Answers a repeated delivery: one line, nothing run.
platform::http::Response Repeated(const DeliveryKey& key) {
  Println(kRepeated, key.id, "in chat", key.chat);
  return {};
}

// The red event line and the yellow text line of a chat message. A text too
// long to be interpreted is shown once, cut, and the event that carries it
// is cut alike.
void PrintMessageLines(const std::string& raw, const MessageInfo& u, const platform::Error& err) {
  const bool too_long = u.Message.Conversation.size() > kLongestText;
  platform::console::PrintColoured(Colour::kRed,
                                   kEventMessage + (too_long ? platform::console::Shortened(raw, kLongestText) : raw));
  if (err) Println(err);
  platform::console::PrintColoured(
      Colour::kYellow,
      too_long ? platform::console::Shortened(u.Message.Conversation, kLongestText) : u.Message.Conversation);
}

// A chat message's steps wait for the gateway, the databases and the
// dialogue's pauses: the reply is deferred until they are done. A repeat
// known to this process is answered here at once; the database's record is
// asked on the message's own thread, so that its round trip never holds the
// event loop. The message's lines are printed there too, after that
// answer, so that a repeat prints only its one line.
void MessageEvent(const Service& s, const dt& e, platform::http::Response& res) {
  auto [u, err] = UnmarshalMessageInfo(e.Event.text);
  DeliveryKey key{u.Info.Chat, u.Info.ID};
  // Messages that run no steps need no record: they print their lines and
  // the reason here, every time they come.
  if (const std::string_view skipped = PipelineSkipped(u); !skipped.empty()) {
    PrintMessageLines(e.Event.text, u, err);
    Println(skipped);
    return;
  }
  if (!s.redelivery.AdmitHere(key)) {
    res = Repeated(key);
    return;
  }
  res.deferred = [&s, raw = e.Event.text, u = std::move(u), err = std::move(err), key = std::move(key)] {
    RedeliveryGuard& guard = s.redelivery;
    if (!guard.Claim(key)) return Repeated(key);
    PrintMessageLines(raw, u, err);
    try {
      Pipeline(s, u);
    } catch (...) {
      // The connection is dropped without a reply: the gateway delivers
      // the message again, and that attempt must run.
      guard.Forget(key);
      throw;
    }
    guard.Finish(key);
    return platform::http::Response{};
  };
}

}  // namespace

platform::http::Response webhook(const Service& s, const platform::http::Request& r) {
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
  if (const std::string reason = CheckWebhookAuth(r, s.settings); !reason.empty()) return Reject(r, reason);

  auto [text, unescape_err] = QueryUnescape(StripJsondata(r.body));
  if (unescape_err) {
    Println(unescape_err);
    return res;
  }
  dt e;
  if (platform::Error err = platform::json::DecodeJson(text, e)) Println(err);
  // The event holds what is used of the text from here on: a large event
  // is not kept twice while it is decoded again and printed.
  std::string().swap(text);

  if (e.Type == "ChatPresence") {
    if (auto [presence, err] = UnmarshalChatPresence(e.Event.text); err) Println(err);
  } else if (e.Type == "Message") {
    MessageEvent(s, e, res);
  } else if (e.Type == "ReadReceipt") {
    if (auto [receipt, err] = UnmarshalReceipt(e.Event.text); err) Println(err);
  }
  return res;
}

}  // namespace routes
