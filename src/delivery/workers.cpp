// The queue's workers and upkeep as coroutines, on an event loop that one
// thread runs: a Notify from another thread reaches a resting worker's
// timer through a handler posted to that loop.
#include "delivery/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "delivery/steps.hpp"
#include "platform/console/console.hpp"
#include "routes/gateway/webpost.hpp"

namespace delivery {

namespace asio = boost::asio;
using platform::console::Println;

namespace {

// Each line reads "Queued <noun><what>: <the item as its kind describes it>",
// e.g. "Queued message failed after its last retry, not run again: message
// 3EB0 in chat 18095550123@s.whatsapp.net": operators' log readers match
// the message lines as they stand.
constexpr const char* kFailed = " failed after its last retry, not run again";
constexpr const char* kEndedByFailure = " ended by a failure, not run again";
constexpr const char* kTransportFailed = "'s gateway call failed";
constexpr const char* kLeaseLost = " taken over by another worker, its run here stopped";
constexpr const char* kUnknownKind = "Queued item of a kind this instance does not run, left for another:";
constexpr const char* kNotUsable = "Message queue not usable, queued messages wait:";
constexpr const char* kUsableAgain = "Message queue usable again";
// Renewals within a lease: a renewal that fails once still leaves time.
constexpr int kRenewalsPerLease = 3;
// How often Join looks whether everything has ended.
constexpr std::chrono::milliseconds kJoinPoll{20};
// How long an idle worker rests while another one looks for work: until it
// is woken (a message stored here, or the looking worker took one), or at
// the latest after this, should a wake-up have been missed.
constexpr std::chrono::seconds kLongRest{60};

asio::awaitable<void> Sleep(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

void PrintItemLine(const WorkKind& kind, const char* what, const QueuedWork& item, const std::string& cause = {}) {
  std::string line = "Queued " + std::string(kind.Noun()) + what + ": " + kind.Describe(item);
  if (!cause.empty()) line += ": " + cause;
  Println(line);
}

}  // namespace

struct QueueWorkers::Idle {
  Idle(const asio::any_io_executor& executor, bool worker) : timer(executor), worker(worker) {}
  asio::steady_timer timer;
  const bool worker;     // a worker (woken by Notify), else the upkeep
  bool looking = false;  // the worker that looks again after idle_wait
};

QueueWorkers::QueueWorkers(const QueueStore& queue, std::map<std::string, const WorkKind*, std::less<>> kinds,
                           Housekeeper& housekeeper, routes::Metrics& metrics, QueueWorkerConfig config)
    : queue_(queue),
      kinds_(std::move(kinds)),
      housekeeper_(housekeeper),
      metrics_(metrics),
      config_(std::move(config)) {}

void QueueWorkers::Start(const asio::any_io_executor& executor) {
  const auto detach = [this](std::exception_ptr failure) {
    --running_;
    // The loops catch what their calls throw; anything else is a fault.
    if (failure) std::rethrow_exception(failure);
  };
  for (unsigned number = 0; number < config_.workers; ++number) {
    ++running_;
    asio::co_spawn(executor, Work(number), detach);
  }
  ++running_;
  asio::co_spawn(executor, Upkeep(), detach);
}

// One worker per message stored: waking them all would have every idle
// worker of every instance claim for the one message.
void QueueWorkers::Notify() {
  const std::lock_guard lock(mutex_);
  const auto idle = std::find_if(idle_.begin(), idle_.end(), [](const auto& i) { return i->worker; });
  if (idle == idle_.end()) {
    // Every worker busy, or one about to rest: the next ones to rest look
    // again first (at most one look per worker for any number of messages).
    notified_ = std::min(notified_ + 1, config_.workers);
    return;
  }
  asio::post((*idle)->timer.get_executor(), [woken = *idle] { woken->timer.cancel(); });
  idle_.erase(idle);
}

void QueueWorkers::Stop() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& idle : idle_) asio::post(idle->timer.get_executor(), [idle] { idle->timer.cancel(); });
  idle_.clear();
}

asio::awaitable<void> QueueWorkers::Join() {
  while (running_ > 0) co_await Sleep(kJoinPoll);
}

asio::awaitable<void> QueueWorkers::ReleaseHeld() {
  std::map<std::int64_t, std::string> held;
  {
    const std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& [id, owner] : held) {
    if (auto released = co_await queue_.Release(id, owner); !released) Println(released.error());
  }
}

std::size_t QueueWorkers::Held() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

// Of the idle workers one looks for work every idle_wait; the others rest
// until woken, so that an instance with many workers asks the database
// about once per idle_wait, not once per worker.
asio::awaitable<void> QueueWorkers::Rest(std::chrono::milliseconds period, bool worker) {
  auto idle = std::make_shared<Idle>(co_await asio::this_coro::executor, worker);
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) co_return;
    if (worker && notified_ > 0) {
      --notified_;
      co_return;
    }
    idle->looking = worker && !looking_;
    if (idle->looking) looking_ = true;
    idle->timer.expires_after(!worker || idle->looking ? period : std::chrono::milliseconds(kLongRest));
    idle_.push_back(idle);
  }
  boost::system::error_code ignored;
  co_await idle->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const std::lock_guard lock(mutex_);
  if (const auto it = std::find(idle_.begin(), idle_.end(), idle); it != idle_.end()) idle_.erase(it);
  if (idle->looking) looking_ = false;
}

void QueueWorkers::WakeOneResting() {
  const std::lock_guard lock(mutex_);
  if (looking_) return;
  const auto idle = std::find_if(idle_.begin(), idle_.end(), [](const auto& i) { return i->worker; });
  if (idle == idle_.end()) return;
  asio::post((*idle)->timer.get_executor(), [woken = *idle] { woken->timer.cancel(); });
  idle_.erase(idle);
}

void QueueWorkers::Usable(const platform::Error& error) {
  if (error) {
    if (usable_.exchange(false)) Println(kNotUsable, error);
  } else if (!usable_.exchange(true)) {
    Println(kUsableAgain);
  }
}

asio::awaitable<void> QueueWorkers::Work(unsigned number) {
  const std::string owner = config_.instance.substr(0, kInstanceMax) + "#" + std::to_string(number);
  while (!stopping_) {
    auto claimed = co_await queue_.Claim(owner, config_.lease);
    Usable(claimed ? platform::Error() : claimed.error());
    if (!claimed || !*claimed) {
      co_await Rest(config_.idle_wait, true);
      continue;
    }
    const QueuedWork item = std::move(**claimed);
    // This worker may have been the one looking: another takes over (and
    // claims at once, which drains a backlog one worker after another).
    WakeOneResting();
    {
      const std::lock_guard lock(mutex_);
      held_[item.id] = owner;
    }
    co_await RunOne(owner, item);
    const std::lock_guard lock(mutex_);
    held_.erase(item.id);
  }
}

asio::awaitable<void> QueueWorkers::RunOne(const std::string& owner, const QueuedWork& item) {
  using namespace asio::experimental::awaitable_operators;
  const auto kind = kinds_.find(item.kind);
  if (kind == kinds_.end()) {
    // Stored by an instance that runs more kinds than this one (a newer
    // version, or one with more features on): it is that one's to run. Put
    // back after a retry delay, so that this instance's next claims take
    // other items, and failed once the delays are used up.
    Println(kUnknownKind, item.kind, item.id);
    co_await Mark(nullptr, owner, item, true);
    co_return;
  }
  const WorkKind& work = *kind->second;
  // The steps and the lease's renewals side by side: whichever ends first
  // ends the other (the renewals end only when the lease is lost).
  const auto ended = co_await (RunItem(work, item) || KeepLease(owner, item.id));
  const Ran ran = ended.index() == 0 ? std::get<0>(ended) : Ran{Outcome::kCancelled, nullptr};
  if (ran.outcome == Outcome::kCancelled) {
    PrintItemLine(work, kLeaseLost, item);
    co_return;
  }
  // Any other failure: running it again would fail alike.
  if (ran.outcome == Outcome::kFailed) PrintItemLine(work, kEndedByFailure, item);
  co_await Mark(&work, owner, item, ran.outcome == Outcome::kTransportFailure);
}

asio::awaitable<void> QueueWorkers::Mark(const WorkKind* kind, const std::string& owner, const QueuedWork& item,
                                         bool retry) {
  platform::Result<void> marked;
  const auto delay = retry ? RetryDelay(item.attempts, config_.retry_delays) : std::nullopt;
  if (!retry) {
    marked = co_await queue_.Finish(item.id, owner);
  } else if (delay) {
    marked = co_await queue_.Retry(item.id, owner, *delay);
  } else {
    marked = co_await queue_.Fail(item.id, owner);
    if (marked && kind != nullptr) PrintItemLine(*kind, kFailed, item);
  }
  // An item not marked here keeps its lease until it expires, and then
  // runs again.
  if (!marked) Println(marked.error());
}

asio::awaitable<Ran> QueueWorkers::RunItem(const WorkKind& kind, const QueuedWork& item) {
  // Named rather than a temporary of the co_await expression (see
  // queued.cpp).
  const std::function<asio::awaitable<void>()> steps = [&kind, &item] { return kind.Run(item); };
  Ran ran = co_await RunSteps(steps, metrics_);
  if (ran.outcome == Outcome::kTransportFailure) {
    // The token is masked in the failure's text already.
    try {
      std::rethrow_exception(ran.failure);
    } catch (const std::exception& failure) {
      PrintItemLine(kind, kTransportFailed, item, failure.what());
    }
  }
  co_return ran;
}

asio::awaitable<void> QueueWorkers::KeepLease(const std::string& owner, std::int64_t id) {
  const auto every = std::max(config_.lease / kRenewalsPerLease, std::chrono::milliseconds(1));
  for (;;) {
    co_await Sleep(every);
    auto renewed = co_await queue_.Renew(id, owner, config_.lease);
    if (!renewed && renewed.error().Kind() == QueueErrc::kLeaseLost) co_return;
    // Out of reach: the lease runs on, and the next renewal tries again.
    if (!renewed) Usable(renewed.error());
  }
}

asio::awaitable<void> QueueWorkers::Upkeep() {
  // The tables are created at start; a database out of reach then gets
  // them as soon as it is back, or the webhook's inserts would fail on.
  bool created = false;
  while (!stopping_) {
    if (!created) created = static_cast<bool>(co_await queue_.Create());
    if (auto depth = co_await queue_.Depth()) metrics_.SetQueueDepth(*depth);
    if (auto removed = co_await housekeeper_.RunIfDue(); !removed) Println(removed.error());
    co_await Rest(config_.upkeep_every, false);
  }
}

}  // namespace delivery
