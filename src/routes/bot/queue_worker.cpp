// The queue's workers and upkeep as coroutines, on an event loop that one
// thread runs: a Notify from another thread reaches a resting worker's
// timer through a handler posted to that loop.
#include "routes/bot/queue_worker.hpp"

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

#include "platform/console/console.hpp"
#include "routes/gateway/webpost.hpp"

namespace routes {

namespace asio = boost::asio;
using platform::console::Println;

namespace {

constexpr const char* kFailed = "Queued message failed after its last retry, not run again: message";
constexpr const char* kNotUsable = "Message queue not usable, queued messages wait:";
constexpr const char* kUsableAgain = "Message queue usable again";
constexpr const char* kEndedByFailure = "Queued message ended by a failure, not run again: message";
constexpr const char* kTransportFailed = "Queued message's gateway call failed: message";
constexpr const char* kLeaseLost = "Queued message taken over by another worker, its run here stopped: message";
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

}  // namespace

struct QueueWorkers::Idle {
  Idle(const asio::any_io_executor& executor, bool worker) : timer(executor), worker(worker) {}
  asio::steady_timer timer;
  const bool worker;     // a worker (woken by Notify), else the upkeep
  bool looking = false;  // the worker that looks again after idle_wait
};

QueueWorkers::QueueWorkers(const conn::MessageQueue& queue, Blocking blocking, Steps steps, Metrics& metrics,
                           QueueWorkerConfig config)
    : queue_(queue),
      blocking_(std::move(blocking)),
      steps_(std::move(steps)),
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

void QueueWorkers::ReleaseHeld() {
  std::map<std::int64_t, std::string> held;
  {
    const std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& [id, owner] : held) {
    if (platform::Error error = queue_.Release(id, owner)) Println(error);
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
    std::optional<conn::QueuedMessage> message;
    platform::Error error;
    co_await blocking_([&] { std::tie(message, error) = queue_.Claim(owner, config_.lease); });
    Usable(error);
    if (!message) {
      co_await Rest(config_.idle_wait, true);
      continue;
    }
    // This worker may have been the one looking: another takes over (and
    // claims at once, which drains a backlog one worker after another).
    WakeOneResting();
    {
      const std::lock_guard lock(mutex_);
      held_[message->id] = owner;
    }
    co_await RunOne(owner, *message);
    const std::lock_guard lock(mutex_);
    held_.erase(message->id);
  }
}

asio::awaitable<void> QueueWorkers::RunOne(const std::string& owner, const conn::QueuedMessage& message) {
  using namespace asio::experimental::awaitable_operators;
  // The steps and the lease's renewals side by side: whichever ends first
  // ends the other (the renewals end only when the lease is lost).
  const auto ended = co_await (RunSteps(message) || KeepLease(owner, message.id));
  const Outcome outcome = ended.index() == 0 ? std::get<0>(ended) : Outcome::kLeaseLost;
  if (outcome == Outcome::kLeaseLost) {
    Println(kLeaseLost, message.message_id, "in chat", message.chat);
    co_return;
  }
  platform::Error error;
  if (outcome == Outcome::kRan) {
    co_await blocking_([&] { error = queue_.Finish(message.id, owner); });
  } else if (const auto delay = conn::RetryDelay(message.attempts, config_.retry_delays)) {
    co_await blocking_([&] { error = queue_.Retry(message.id, owner, *delay); });
  } else {
    co_await blocking_([&] { error = queue_.Fail(message.id, owner); });
    if (!error) Println(kFailed, message.message_id, "in chat", message.chat);
  }
  // A message not marked here keeps its lease until it expires, and then
  // runs again.
  if (error) Println(error);
}

asio::awaitable<QueueWorkers::Outcome> QueueWorkers::RunSteps(const conn::QueuedMessage& message) {
  auto [info, decode_error] = UnmarshalMessageInfo(message.event);
  if (decode_error) Println(decode_error);
  try {
    const auto running = metrics_.DialogueRunning();
    co_await steps_(info);
  } catch (const boost::system::system_error& e) {
    // Cancelled at a wait: the lease was lost and KeepLease has ended.
    if (e.code() == asio::error::operation_aborted) co_return Outcome::kLeaseLost;
    metrics_.Abandoned(std::current_exception());
    co_return Outcome::kRan;
  } catch (...) {
    metrics_.Abandoned(std::current_exception());
    try {
      throw;
    } catch (const TransportFailure& failure) {
      // The token is masked in the failure's text already.
      Println(kTransportFailed, message.message_id, "in chat", message.chat + ":", failure.what());
      co_return Outcome::kTransportFailure;
    } catch (...) {
      // Any other failure ends the message as run: running it again would
      // fail alike.
      Println(kEndedByFailure, message.message_id, "in chat", message.chat);
      co_return Outcome::kRan;
    }
  }
  metrics_.MessageAnswered();
  co_return Outcome::kRan;
}

asio::awaitable<void> QueueWorkers::KeepLease(const std::string& owner, std::int64_t id) {
  const auto every = std::max(config_.lease / kRenewalsPerLease, std::chrono::milliseconds(1));
  for (;;) {
    co_await Sleep(every);
    platform::Error error;
    co_await blocking_([&] { error = queue_.Renew(id, owner, config_.lease); });
    if (error.Kind() == conn::QueueErrc::kLeaseLost) co_return;
    // Out of reach: the lease runs on, and the next renewal tries again.
    if (error) Usable(error);
  }
}

asio::awaitable<void> QueueWorkers::Upkeep() {
  auto next_housekeeping = std::chrono::steady_clock::now();
  // The tables are created at start; a database out of reach then gets
  // them as soon as it is back, or the webhook's inserts would fail on.
  bool created = false;
  while (!stopping_) {
    if (!created) co_await blocking_([&] { created = !queue_.Create(); });
    conn::QueueDepth depth;
    platform::Error error;
    co_await blocking_([&] { std::tie(depth, error) = queue_.Depth(); });
    if (!error) metrics_.SetQueueDepth(depth);
    if (std::chrono::steady_clock::now() >= next_housekeeping) {
      next_housekeeping = std::chrono::steady_clock::now() + config_.housekeeping_every;
      co_await blocking_([&] { error = queue_.RemoveOlderThan(config_.window).second; });
      if (error) Println(error);
    }
    co_await Rest(config_.depth_every, false);
  }
}

}  // namespace routes
