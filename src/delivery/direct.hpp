// Direct delivery: a chat message runs on the webhook request that brought
// it, whose reply waits for its steps. Each message is run once: the
// redelivery guard records it in the deliveries table first, and forgets
// it again when its steps fail without a reply, so that the gateway's next
// attempt runs it.
#pragma once

#include "delivery/guard.hpp"
#include "delivery/runner.hpp"
#include "routes/bot/pipeline.hpp"
#include "routes/metrics.hpp"

namespace delivery {

class DirectRunner : public Runner {
 public:
  // Every part outlives the runner. key_by_body: messages are keyed as
  // KeyOf does with by_body (signed bodies).
  DirectRunner(RedeliveryGuard& guard, const routes::Pipeline& pipeline, routes::Metrics& metrics,
               bool key_by_body = false)
      : guard_(guard), pipeline_(pipeline), metrics_(metrics), key_by_body_(key_by_body) {}

  // kRepeat when the database has the message already (another instance,
  // an earlier run); kDone once its steps ended. A run that failed (a
  // gateway transport failure, or anything else) is forgotten and its
  // failure raised again: the connection closes without a reply and the
  // gateway delivers the message again. One coroutine from the reply down
  // to the pipeline's steps, with the catch policy (steps.hpp) in it: the
  // frames that wait through a dialogue's pauses are this one and the
  // dialogue's own.
  boost::asio::awaitable<platform::http::Response> Deliver(Message message, Answer answer) override;

 private:
  RedeliveryGuard& guard_;
  const routes::Pipeline& pipeline_;
  routes::Metrics& metrics_;
  const bool key_by_body_;
};

}  // namespace delivery
