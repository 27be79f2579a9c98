// The queue's claimer, runs, renewals and upkeep as coroutines, on an event
// loop that one thread runs: a Notify from another thread reaches the
// claimer's timer through a handler posted to that loop.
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
#include <utility>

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
// How long the claimer waits with every place taken: until a run ends, or
// at the latest after this, should a wake-up have been missed.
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

// An item held: its lease's owner, and the signal that its lease is lost.
struct QueueWorkers::HeldItem {
  HeldItem(const asio::any_io_executor& executor, std::uint64_t number, std::string owner, QueuedWork item)
      : lost(executor, asio::steady_timer::time_point::max()),
        number(number),
        owner(std::move(owner)),
        item(std::move(item)) {}
  // Its expiry is brought forward to now when the lease is found lost: a
  // wait on it then ends, now or when it starts.
  asio::steady_timer lost;
  const std::uint64_t number;  // its key in held_
  const std::string owner;
  const QueuedWork item;
};

struct QueueWorkers::Rest {
  explicit Rest(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;  // under mutex_: the next wait ends at once
};

QueueWorkers::QueueWorkers(const QueueStore& queue, std::map<std::string, const WorkKind*, std::less<>> kinds,
                           Housekeeper& housekeeper, routes::Metrics& metrics, QueueWorkerConfig config)
    : queue_(queue),
      kinds_(std::move(kinds)),
      housekeeper_(housekeeper),
      metrics_(metrics),
      config_(std::move(config)),
      owner_prefix_(config_.instance.substr(0, kInstanceMax) + "#") {}

QueueWorkers::~QueueWorkers() = default;

void QueueWorkers::Spawn(asio::awaitable<void> body) {
  ++running_;
  asio::co_spawn(claimer_rest_->timer.get_executor(), std::move(body), [this](std::exception_ptr failure) {
    --running_;
    // The loops catch what their calls throw; anything else is a fault.
    if (failure) std::rethrow_exception(failure);
  });
}

void QueueWorkers::Start(const asio::any_io_executor& executor) {
  claimer_rest_ = std::make_unique<Rest>(executor);
  renewer_rest_ = std::make_unique<Rest>(executor);
  upkeep_rest_ = std::make_unique<Rest>(executor);
  Spawn(Claimer());
  Spawn(Renewer());
  Spawn(Upkeep());
}

void QueueWorkers::Wake(Rest& rest) {
  {
    const std::lock_guard lock(mutex_);
    if (rest.woken) return;  // woken already: one handler will do
    rest.woken = true;
  }
  asio::post(rest.timer.get_executor(), [&rest] { rest.timer.cancel(); });
}

// Coalesced: any number of Notify calls before the claimer's next look make
// one look (which leases a batch).
void QueueWorkers::Notify() {
  if (claimer_rest_) Wake(*claimer_rest_);
}

void QueueWorkers::Stop() {
  stopping_ = true;
  if (!claimer_rest_) return;
  Wake(*claimer_rest_);
  Wake(*renewer_rest_);
  Wake(*upkeep_rest_);
}

asio::awaitable<void> QueueWorkers::Join() {
  while (running_ > 0) co_await Sleep(kJoinPoll);
}

asio::awaitable<void> QueueWorkers::ReleaseHeld() {
  std::map<std::uint64_t, std::shared_ptr<HeldItem>> held;
  {
    const std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& [number, item] : held) {
    if (auto released = co_await queue_.Release(item->item.id, item->owner); !released) Println(released.error());
  }
}

std::size_t QueueWorkers::Held() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

asio::awaitable<void> QueueWorkers::Wait(Rest& rest, std::chrono::milliseconds period) {
  {
    const std::lock_guard lock(mutex_);
    if (rest.woken) {
      rest.woken = false;
      co_return;
    }
  }
  // A Wake from here on posts its cancel behind this wait's start (this
  // loop's one thread is here until the wait begins).
  rest.timer.expires_after(period);
  boost::system::error_code ignored;
  co_await rest.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const std::lock_guard lock(mutex_);
  rest.woken = false;
}

void QueueWorkers::Usable(const platform::Error& error) {
  if (error) {
    if (usable_.exchange(false)) Println(kNotUsable, error);
  } else if (!usable_.exchange(true)) {
    Println(kUsableAgain);
  }
}

asio::awaitable<void> QueueWorkers::Claimer() {
  const auto executor = co_await asio::this_coro::executor;
  while (!stopping_) {
    const std::size_t room = config_.in_progress - std::min<std::size_t>(Held(), config_.in_progress);
    if (room == 0) {
      co_await Wait(*claimer_rest_, kLongRest);
      continue;
    }
    std::vector<std::string> owners;
    const std::size_t asked = std::min<std::size_t>(room, std::max(1u, config_.claim_batch));
    for (std::size_t n = 0; n < asked; ++n) owners.push_back(owner_prefix_ + std::to_string(claims_ + n));
    auto claimed = co_await queue_.ClaimBatch(std::move(owners), config_.lease);
    Usable(claimed ? platform::Error() : claimed.error());
    if (!claimed || claimed->empty()) {
      co_await Wait(*claimer_rest_, config_.idle_wait);
      continue;
    }
    std::vector<std::shared_ptr<HeldItem>> started;
    {
      const std::lock_guard lock(mutex_);
      for (auto& [owner, item] : *claimed) {
        started.push_back(std::make_shared<HeldItem>(executor, claims_, std::move(owner), std::move(item)));
        held_.emplace(claims_++, started.back());
      }
    }
    // Outside the lock: a run may begin at once, and it takes the lock when
    // it ends.
    for (auto& held : started) Spawn(RunHeld(std::move(held)));
    // A full batch: more are likely ready, claimed at once. Fewer: the
    // rest of the ready items wait behind their chats' held ones, claimed
    // when a run ends (or one is stored, or after idle_wait).
    if (claimed->size() < asked) co_await Wait(*claimer_rest_, config_.idle_wait);
  }
}

asio::awaitable<void> QueueWorkers::RunHeld(std::shared_ptr<HeldItem> held) {
  co_await RunOne(*held);
  bool last = false;
  {
    const std::lock_guard lock(mutex_);
    held_.erase(held->number);
    last = held_.empty();
  }
  // Its chat's next item may be ready now, and a place is free.
  Wake(*claimer_rest_);
  if (last && stopping_) Wake(*renewer_rest_);
}

asio::awaitable<void> QueueWorkers::LeaseLost(HeldItem& held) {
  boost::system::error_code ignored;
  co_await held.lost.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> QueueWorkers::RunOne(HeldItem& held) {
  using namespace asio::experimental::awaitable_operators;
  const QueuedWork& item = held.item;
  const auto kind = kinds_.find(item.kind);
  if (kind == kinds_.end()) {
    // Stored by an instance that runs more kinds than this one (a newer
    // version, or one with more features on): it is that one's to run. Put
    // back after a retry delay, so that this instance's next claims take
    // other items, and failed once the delays are used up.
    Println(kUnknownKind, item.kind, item.id);
    co_await Mark(nullptr, held.owner, item, true);
    co_return;
  }
  const WorkKind& work = *kind->second;
  // The steps, ended early when a renewal finds the lease lost.
  const auto ended = co_await (RunItem(work, item) || LeaseLost(held));
  const Ran ran = ended.index() == 0 ? std::get<0>(ended) : Ran{Outcome::kCancelled, nullptr};
  if (ran.outcome == Outcome::kCancelled) {
    PrintItemLine(work, kLeaseLost, item);
    co_return;
  }
  // Any other failure: running it again would fail alike.
  if (ran.outcome == Outcome::kFailed) PrintItemLine(work, kEndedByFailure, item);
  co_await Mark(&work, held.owner, item, ran.outcome == Outcome::kTransportFailure);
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

// One renewal for every item held (a statement per kRenewChunk items),
// every third of a lease; the runs whose leases are lost are ended.
asio::awaitable<void> QueueWorkers::Renewer() {
  const auto every = std::max(config_.lease / kRenewalsPerLease, std::chrono::milliseconds(1));
  for (;;) {
    co_await Wait(*renewer_rest_, every);
    std::vector<std::shared_ptr<HeldItem>> held;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_ && held_.empty()) co_return;
      held.reserve(held_.size());
      for (const auto& [number, item] : held_) held.push_back(item);
    }
    if (held.empty()) continue;
    std::vector<HeldLease> leases;
    leases.reserve(held.size());
    for (const auto& item : held) leases.push_back({item->item.id, item->owner});
    auto lost = co_await queue_.RenewAll(std::move(leases), config_.lease);
    // Out of reach: the leases run on, and the next renewal tries again.
    if (!lost) {
      Usable(lost.error());
      continue;
    }
    // A run that ended meanwhile (finished, its lease gone with it) is not
    // waiting on the signal any more: bringing it forward changes nothing.
    for (const std::size_t at : *lost) held[at]->lost.expires_at(asio::steady_timer::time_point::min());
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
    co_await Wait(*upkeep_rest_, config_.upkeep_every);
  }
}

}  // namespace delivery
