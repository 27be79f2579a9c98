// The queue's workers on their loop, and their stop.
#include "delivery/queue.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <utility>

#include "platform/console/console.hpp"

namespace delivery {

namespace asio = boost::asio;
using platform::console::Println;

namespace {

constexpr const char* kStarted = "Queued delivery: workers started, instance";
constexpr const char* kHandedBack = "Stopped the queue's workers at the drain limit; messages handed back:";

// Threads for the workers' store calls: each call is one short statement or
// transaction, and a claim waits at most a few seconds for a chat's lock.
constexpr std::size_t kQueueCallThreads = 4;

// Needs the instance name by value, as the constructor also keeps its own copy in instance_.
QueueWorkerConfig WorkerConfig(const settings::Settings& config, std::string instance) {
  QueueWorkerConfig out{
      .instance = std::move(instance),
      .in_progress = config.queueInProgress,
      .lease = config.queueLease,
  };
  // The number of delays bounds the retries: with two, RetryDelay answers for attempts 0 and 1 and
  // gives none for 2, so a third failed run is the last.
  for (const auto delay : config.queueRetryDelays) out.retry_delays.emplace_back(delay);
  return out;
}

}  // namespace

// For example "web1:8080:4321"; the process ID tells a restarted process from the one before it on
// the same host and port.
std::string InstanceName(unsigned short port) {
  std::array<char, 256> host{};
  // The last byte stays zero, so a truncated name still ends; on failure the host part is empty.
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(host.data()) + ":" + std::to_string(port) + ":" + std::to_string(getpid());
}

// Members are built in the header's order, which this relies on: store_ takes db_, work_ takes
// loop_, and workers_ takes store_ and instance_.
Queue::Queue(const settings::Settings& config, std::map<std::string, const WorkKind*, std::less<>> kinds,
             Housekeeper& housekeeper, routes::Metrics& metrics)
    : instance_(InstanceName(config.port)),
      db_(platform::mysql::DB::Open(config.contactsDSN).first, kQueueCallThreads),
      store_(db_),
      work_(loop_.get_executor()),
      workers_(std::make_unique<QueueWorkers>(store_, std::move(kinds), housekeeper, metrics,
                                              WorkerConfig(config, instance_))) {}

// The join comes before any member is destroyed, as the thread runs loop_. Without a Start there
// is no thread to join.
Queue::~Queue() {
  work_.reset();
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

void Queue::Start() {
  workers_->Start(loop_.get_executor());
  // work_ keeps run() from returning while the loop has nothing to do.
  thread_ = std::thread([this] { loop_.run(); });
  Println(kStarted, instance_);
}

// Call it after Start and from outside the loop's thread: it blocks on a coroutine that only that
// thread can run.
bool Queue::Stop(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  workers_->Stop();
  auto limited = [this, limit]() -> asio::awaitable<bool> {
    asio::steady_timer timer(loop_, limit);
    // Whichever side ends first cancels the other; index 0 is Join, so every worker ended within
    // the limit.
    const auto ended = co_await (workers_->Join() || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 0) co_return true;
    // Counted before the release, so that the printed number is what was held at the limit.
    const std::size_t held = workers_->Held();
    co_await workers_->ReleaseHeld();
    Println(kHandedBack, held);
    co_return false;
  };
  // Waiting here also keeps the lambda, whose captures the coroutine uses, alive to its end. The
  // answer is inverted: limited gives true for a full drain, Stop true for a cut one.
  return !asio::co_spawn(loop_, limited(), asio::use_future).get();
}

}  // namespace delivery
