// Queue mode's parts and their stop.
#include "routes/bot/queue_mode.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <utility>

#include "platform/console/console.hpp"
#include "platform/mysql/db.hpp"

namespace routes {

namespace asio = boost::asio;
using platform::console::Println;

namespace {

constexpr const char* kStarted = "Queued delivery: workers started, instance";
constexpr const char* kHandedBack = "Stopped the queue's workers at the drain limit; messages handed back:";
constexpr const char* kTablesMissing =
    "Message queue: tables not created yet, the webhook answers 503 until they are:";

// Threads for the workers' store calls: each call is one short statement or
// transaction, and a claim waits at most a few seconds for a chat's lock.
constexpr std::size_t kQueueCallThreads = 4;

QueueWorkerConfig WorkerConfig(const settings::Settings& config, std::string instance) {
  QueueWorkerConfig out{
      .instance = std::move(instance),
      .workers = config.queueWorkers,
      .lease = config.queueLease,
      .window = config.redeliveryWindow,
  };
  for (const auto delay : config.queueRetryDelays) out.retry_delays.emplace_back(delay);
  return out;
}

}  // namespace

std::string InstanceName(unsigned short port) {
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(host.data()) + ":" + std::to_string(port) + ":" + std::to_string(getpid());
}

QueueMode::QueueMode(const settings::Settings& config, const platform::mysql::DB& contacts, Metrics& metrics)
    : instance_(InstanceName(config.port)),
      store_(contacts),
      // A malformed string was reported when main opened the first handle.
      workers_queue_(platform::mysql::DB::Open(config.contactsDSN).first),
      calls_(kQueueCallThreads),
      work_(loop_.get_executor()) {
  // The webhook answers 503 while the tables are missing (its inserts
  // fail): nothing is acknowledged that is not stored.
  if (platform::Error error = store_.Create()) Println(kTablesMissing, error);
  workers_ = std::make_unique<QueueWorkers>(
      workers_queue_,
      // Not a coroutine itself: the call is handed straight to the pool's
      // coroutine, which owns it until it has run.
      [this](std::function<void()> call) { return calls_.Run(std::move(call)); },
      [this](const MessageInfo& message) { return steps_(message); }, metrics, WorkerConfig(config, instance_));
}

QueueMode::~QueueMode() {
  work_.reset();
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

void QueueMode::Start(QueueWorkers::Steps steps) {
  steps_ = std::move(steps);
  workers_->Start(loop_.get_executor());
  thread_ = std::thread([this] { loop_.run(); });
  Println(kStarted, instance_);
}

bool QueueMode::Stop(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  workers_->Stop();
  auto limited = [this, limit]() -> asio::awaitable<bool> {
    asio::steady_timer timer(loop_, limit);
    const auto ended = co_await (workers_->Join() || timer.async_wait(asio::use_awaitable));
    co_return ended.index() == 0;
  };
  const bool joined = asio::co_spawn(loop_, limited(), asio::use_future).get();
  if (joined) return false;
  const std::size_t held = workers_->Held();
  workers_->ReleaseHeld();
  Println(kHandedBack, held);
  return true;
}

}  // namespace routes
