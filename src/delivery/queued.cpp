// Storing a chat message in the queue.
#include "delivery/queued.hpp"

#include <chrono>

#include "delivery/work.hpp"
#include "platform/console/console.hpp"
#include "routes/bot/message_lines.hpp"

namespace delivery {

namespace {
constexpr const char* kNotStored = "Message not stored, answered 503 for the gateway to deliver it again:";
// How long storing a message may take: the gateway waits about 30 s for
// the reply, so a database that hangs is answered 503 well before that, and
// the gateway delivers the message again.
constexpr std::chrono::seconds kStoreDeadline{10};
}  // namespace

boost::asio::awaitable<platform::http::Response> QueuedRunner::Deliver(Message message, Answer answer) {
  const auto& info = message->message.Info;
  // A named item, moved into the call: GCC 12 destroys a braced temporary
  // made inside a co_await expression twice.
  NewWork work{.kind = std::string(MessageWork::kName), .chat = info.Chat, .key = info.ID, .payload = message->raw};
  auto stored = co_await store_.Enqueue(std::move(work), kStoreDeadline);
  if (!stored) {
    platform::console::Println(kNotStored, stored.error());
    co_return answer(Outcome::kNotStored);
  }
  if (*stored == Enqueued::kRepeat) {
    NoteRepeat(metrics_, KeyOf(*message));
    co_return answer(Outcome::kRepeat);
  }
  routes::PrintMessageLines(*message);
  workers_.Notify();
  co_return answer(Outcome::kQueued);
}

}  // namespace delivery
