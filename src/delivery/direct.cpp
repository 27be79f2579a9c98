// Direct delivery's run of one message.
#include "delivery/direct.hpp"

#include "delivery/delivery.hpp"
#include "delivery/signed_replay.hpp"
#include "delivery/steps.hpp"
#include "platform/console/console.hpp"
#include "routes/bot/message_lines.hpp"

namespace delivery {

DeliveryKey KeyOf(const routes::MessageEvent& message, bool by_body) {
  const auto& info = message.message.Info;
  if (by_body && info.ID.empty()) return {info.Chat, BodyId(message.raw)};
  return {info.Chat, info.ID};
}

void NoteRepeat(routes::Metrics& metrics, const DeliveryKey& key) {
  metrics.RepeatDropped();
  platform::console::Println("Repeated delivery, not run again: message", key.id, "in chat", key.chat);
}

// The database's record is asked first, then the message's lines are
// printed, after that answer, so that a repeat prints only its one line.
boost::asio::awaitable<platform::http::Response> DirectRunner::Deliver(Message message, Answer answer) {
  const DeliveryKey key = KeyOf(*message, key_by_body_);
  if (!co_await guard_.Claim(key)) {
    NoteRepeat(metrics_, key);
    co_return answer(Outcome::kRepeat);
  }
  routes::PrintMessageLines(*message);
  // Only the decoded message is used from here on; the steps hold it (this
  // coroutine does not), and let go of it as their dialogue begins.
  std::string().swap(message->raw);
  const routes::MessageInfo* record = &message->message;
  routes::HeldMessage held{.record = {std::move(message), record}, .said = {}};
  // A coroutine cannot await inside a handler: the failure is kept and
  // classified after it.
  std::exception_ptr failure;
  try {
    const auto running = metrics_.StepsRunning();
    for (std::size_t step = 0; step < routes::Pipeline::kSteps; ++step) co_await pipeline_.Step(step, held);
  } catch (...) {
    failure = std::current_exception();
  }
  const Ran ran = Ended(failure, metrics_);
  if (!ForgetAfter(ran.outcome)) {
    // No database call: only the in-process entry goes, here on the loop.
    guard_.Finish(key);
    co_return answer(ran.outcome);
  }
  co_await guard_.Forget(key);
  std::rethrow_exception(ran.failure);
}

}  // namespace delivery
