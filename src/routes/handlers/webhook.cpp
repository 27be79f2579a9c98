// The gateway's webhook: reads, decodes and dispatches one event. Every
// request ends with an empty 200 unless its body could not be read, it
// fails a configured authentication check, a chat message's steps are
// abandoned, or (queue mode) a chat message could not be stored. Each chat
// message runs once (see bot/redelivery.hpp), or in queue mode at least
// once (see bot/queue_worker.hpp).
#include "routes/handlers/webhook.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "platform/console/console.hpp"
#include "platform/json/decode.hpp"
#include "routes/bot/analisis.hpp"
#include "routes/events/events.hpp"
#include "routes/bot/pipeline.hpp"
#include "routes/bot/redelivery.hpp"
#include "routes/routes.hpp"
#include "routes/handlers/signed_replay.hpp"
#include "routes/handlers/webhook_auth.hpp"
#include "routes/service.hpp"

namespace routes {

namespace {

using platform::console::Colour;
using platform::console::Println;
using verb = boost::beast::http::verb;

constexpr const char* kEventMessage = "Event Message -> ";
constexpr const char* kRepeated = "Repeated delivery, not run again: message";
constexpr const char* kNotStored = "Message not stored, answered 503 for the gateway to deliver it again:";
constexpr const char* kNotStoredBody = "can't store message\n";
// How long a chat message may take to be stored in queue mode: the gateway
// waits about 30 s for the reply, so a database that hangs is answered
// 503 well before that, and the gateway delivers the message again.
constexpr std::chrono::seconds kStoreDeadline{10};
constexpr const char* kStoreTimedOut = "no answer from the contacts database within 10 s";

// Answers a repeated delivery: one line, nothing run.
platform::http::Response Repeated(const Service& s, const DeliveryKey& key) {
  s.metrics.RepeatDropped();
  Println(kRepeated, key.id, "in chat", key.chat);
  return {};
}

// The red event line and the yellow text line of a chat message. A text too
// long to be interpreted is shown once, cut, and an event longer than that
// is cut alike, whatever field makes it long.
void PrintMessageLines(const MessageEvent& event) {
  const std::string& text = event.message.Message.Conversation;
  const bool too_long = text.size() > kLongestText;
  platform::console::PrintColoured(Colour::kRed, kEventMessage + platform::console::Shortened(event.raw, kLongestText));
  if (event.error) Println(event.error);
  platform::console::PrintColoured(Colour::kYellow,
                                   too_long ? platform::console::Shortened(text, kLongestText) : text);
}

// The deferred work of a chat message that this process admitted: the
// database's record is asked first (on the contacts database's threads, so
// that its round trip never holds an event loop), then the message's lines
// are printed, after that answer, so that a repeat prints only its one
// line, and the steps run.
boost::asio::awaitable<platform::http::Response> RunMessage(const Service& s,
                                                            std::shared_ptr<const MessageEvent> event,
                                                            std::shared_ptr<const DeliveryKey> key) {
  RedeliveryGuard& guard = s.redelivery;
  const bool first = co_await s.contacts_calls.Run([&guard, &key] { return guard.Claim(*key); });
  if (!first) co_return Repeated(s, *key);
  PrintMessageLines(*event);
  // A coroutine cannot await inside a handler: the failure is kept and
  // raised again once the record is forgotten.
  std::exception_ptr failure;
  try {
    const auto running = s.metrics.DialogueRunning();
    co_await Pipeline(s, event->message);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    s.metrics.Abandoned(failure);
    // The connection is dropped without a reply: the gateway delivers the
    // message again, and that attempt must run.
    co_await s.contacts_calls.Run([&guard, &key] { guard.Forget(*key); });
    std::rethrow_exception(failure);
  }
  // No database call: only the in-process entry goes, here on the loop.
  guard.Finish(*key);
  s.metrics.MessageAnswered();
  co_return platform::http::Response{};
}

// Queue mode: the message is stored (with its delivery record, in one
// transaction on the contacts database's threads) and a worker woken; the
// gateway has its answer as soon as the row is committed. A row that could
// not be stored is answered 503, so that the gateway delivers it again:
// nothing is acknowledged that is not kept.
boost::asio::awaitable<platform::http::Response> QueueMessage(const Service& s,
                                                              std::shared_ptr<const MessageEvent> event) {
  // By value: a call still running at the deadline outlives this coroutine.
  const auto enqueue = [queue = s.queue, event] {
    return queue->Enqueue(event->message.Info.Chat, event->message.Info.ID, event->raw);
  };
  const auto stored = co_await s.contacts_calls.RunWithin(kStoreDeadline, enqueue);
  const auto [enqueued, error] =
      stored ? *stored : std::pair<conn::Enqueued, platform::Error>{conn::Enqueued::kRepeat, platform::Error(kStoreTimedOut)};
  if (error) {
    Println(kNotStored, error);
    platform::http::Response res;
    res.status = 503;
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.body = kNotStoredBody;
    co_return res;
  }
  if (enqueued == conn::Enqueued::kRepeat) co_return Repeated(s, {event->message.Info.Chat, event->message.Info.ID});
  PrintMessageLines(*event);
  s.queued();
  co_return platform::http::Response{};
}

// A chat message's steps wait for the gateway, the databases and the
// dialogue's pauses: the reply is deferred until they are done. A repeat
// known to this process is answered here at once.
void HandleMessage(const Service& s, MessageEvent&& event, platform::http::Response& res) {
  DeliveryKey key{event.message.Info.Chat, event.message.Info.ID};
  // Messages that run no steps need no record: they print their lines and
  // the reason here, every time they come.
  if (const std::string_view skipped = PipelineSkipped(event.message); !skipped.empty()) {
    PrintMessageLines(event);
    Println(skipped);
    return;
  }
  // A signed body posted again after its record may have gone.
  if (StaleSigned(event.message, s.settings, std::chrono::system_clock::now())) {
    PrintStaleSigned(event.message);
    return;
  }
  // A message the queue cannot key or hold (no ID, an event over its
  // limit) runs here as in direct mode, rather than being refused forever.
  if (s.queue != nullptr && conn::Queueable(key.chat, key.id, event.raw.size())) {
    res.deferred = [&s, event = std::make_shared<const MessageEvent>(std::move(event))] {
      return QueueMessage(s, event);
    };
    return;
  }
  // A signed message without an ID is known by its event's digest.
  key.id = ReplayId(event.message, event.raw, s.settings);
  if (!s.redelivery.AdmitHere(key)) {
    res = Repeated(s, key);
    return;
  }
  // Not a coroutine itself: the coroutine owns what it uses through its
  // parameters, whatever becomes of this function object meanwhile.
  res.deferred = [&s, event = std::make_shared<const MessageEvent>(std::move(event)),
                  key = std::make_shared<const DeliveryKey>(std::move(key))] { return RunMessage(s, event, key); };
}

// What the webhook does with each kind of event: one overload per
// alternative of Event, and no catch-all, so that an event type added
// without its handling does not compile.
struct EventHandlers {
  const Service& s;
  platform::http::Response& res;

  void operator()(MessageEvent& event) const { HandleMessage(s, std::move(event), res); }
  void operator()(const ReadReceiptEvent& event) const {
    if (event.error) Println(event.error);
  }
  void operator()(const ChatPresenceEvent& event) const {
    if (event.error) Println(event.error);
  }
  void operator()(const UnknownEvent&) const {}
};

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

  DecodedEvent decoded = DecodeEvent(r.body);
  if (decoded.error) Println(decoded.error);
  s.metrics.EventReceived(decoded.event);
  std::visit(EventHandlers{s, res}, decoded.event);
  return res;
}

}  // namespace routes
