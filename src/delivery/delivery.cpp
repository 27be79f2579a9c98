// Taking chat messages on, and the delivery's start and stop.
#include "delivery/delivery.hpp"

#include <utility>

#include "delivery/signed_replay.hpp"
#include "platform/console/console.hpp"
#include "platform/run_here.hpp"
#include "routes/bot/message_lines.hpp"

namespace delivery {

namespace {

constexpr const char* kTablesMissing =
    "Message queue: tables not created yet, the webhook answers 503 until they are:";

// The deferred delivery of a message by a runner. Not a coroutine itself:
// the coroutine owns the message through its parameter, whatever becomes
// of this function object meanwhile. Called once: the message moves into
// the coroutine, so that nothing else holds it while the delivery waits.
std::function<boost::asio::awaitable<platform::http::Response>()> Later(Runner& runner, routes::MessageEvent&& event,
                                                                         Answer answer) {
  return [&runner, answer, message = std::make_shared<routes::MessageEvent>(std::move(event))]() mutable {
    return runner.Deliver(std::move(message), answer);
  };
}

}  // namespace

Arrival Decide(const ArrivalFacts& facts) {
  if (facts.runs_no_steps) return Arrival::kSkip;
  if (facts.stale_signed) return Arrival::kStale;
  if (facts.queue_holds) return Arrival::kQueue;
  if (facts.seen_here) return Arrival::kRepeat;
  return Arrival::kRun;
}

bool ForgetAfter(Outcome run) { return run != Outcome::kDone; }

Delivery::Delivery(const settings::Settings& config, const platform::mysql::Database& contacts,
                   const routes::MessageSteps& steps, routes::Metrics& metrics)
    : config_(config),
      metrics_(metrics),
      deliveries_(contacts),
      store_(contacts),
      housekeeper_(deliveries_, config.redeliveryWindow),
      guard_(deliveries_, housekeeper_, config.redeliveryWindow),
      pipeline_(steps),
      direct_(guard_, pipeline_, metrics, SignedBodies(config)) {
  kinds_.push_back(std::make_unique<MessageWork>(pipeline_));
}

Delivery::~Delivery() = default;

void Delivery::AddKind(std::unique_ptr<WorkKind> kind) { kinds_.push_back(std::move(kind)); }

void Delivery::Notify() {
  if (queue_ != nullptr) queue_->Workers().Notify();
}

void Delivery::Start() {
  platform::RunHere(guard_.Start());
  const bool queue_mode = config_.delivery == settings::Delivery::kQueue;
  if (!queue_mode && kinds_.size() == 1) return;
  // The webhook answers 503 while the tables are missing (its inserts
  // fail): nothing is acknowledged that is not stored.
  if (auto created = platform::RunHere(store_.Create()); !created) {
    platform::console::Println(kTablesMissing, created.error());
  }
  housekeeper_.UseQueue(store_);
  std::map<std::string, const WorkKind*, std::less<>> kinds;
  for (const auto& kind : kinds_) kinds.emplace(std::string(kind->Name()), kind.get());
  queue_ = std::make_unique<Queue>(config_, std::move(kinds), housekeeper_, metrics_);
  if (queue_mode) queued_ = std::make_unique<QueuedRunner>(store_, queue_->Workers(), metrics_);
  queue_->Start();
}

Handover Delivery::Take(routes::MessageEvent&& event, Answer answer) {
  const std::string_view skipped = routes::PipelineSkipped(event.message);
  const DeliveryKey queue_key = KeyOf(event);
  ArrivalFacts facts{
      .runs_no_steps = !skipped.empty(),
      .queue_holds = queued_ != nullptr && Queueable(queue_key.chat, queue_key.id, event.raw.size()),
      .stale_signed = StaleSigned(event.message, config_, std::chrono::system_clock::now()),
  };
  // Run here, a signed message without an ID is known by its body.
  const DeliveryKey key = KeyOf(event, SignedBodies(config_));
  // Asked last: admitting records the message here.
  if (!facts.runs_no_steps && !facts.stale_signed && !facts.queue_holds) facts.seen_here = !guard_.AdmitHere(key);
  switch (Decide(facts)) {
    case Arrival::kSkip:
      routes::PrintMessageLines(event);
      platform::console::Println(skipped);
      return {.settled = Outcome::kSkipped, .later = {}};
    case Arrival::kStale:
      PrintStaleSigned(event.message);
      return {.settled = Outcome::kSkipped, .later = {}};
    case Arrival::kRepeat:
      NoteRepeat(metrics_, key);
      return {.settled = Outcome::kRepeat, .later = {}};
    case Arrival::kQueue:
      return {.settled = std::nullopt, .later = Later(*queued_, std::move(event), answer)};
    case Arrival::kRun:
      break;
  }
  return {.settled = std::nullopt, .later = Later(direct_, std::move(event), answer)};
}

void Delivery::BeforeCut() { platform::RunHere(guard_.ForgetUnfinished()); }

bool Delivery::Stop(std::chrono::milliseconds limit) { return queue_ != nullptr && queue_->Stop(limit); }

}  // namespace delivery
