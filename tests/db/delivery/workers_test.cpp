// The queue's workers against a real MariaDB, with stand-in steps: two
// sets of workers on one database stand for two instances, and the steps
// wait on timers as a dialogue's pauses do.
#include "delivery/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/mysql/database.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/await.hpp"
#include "support/mariadb.hpp"
#include "support/stdout_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using delivery::QueueWorkers;

// Joins the payload as plain text with no escaping, so chat and id must hold no quotes or
// backslashes. The chat doubles as the sender and the ID as the text: Event("1@s", "A") gives Chat
// and Sender "1@s", ID "A" and conversation "A".
std::string Event(const std::string& chat, const std::string& id) {
  return R"({"Info":{"Chat":")" + chat + R"(","Sender":")" + chat + R"(","ID":")" + id +
         R"("},"Message":{"conversation":")" + id + R"("}})";
}

// Suspends the coroutine rather than blocking its thread, so other runs on the same io_context go
// on meanwhile. If the wait is cancelled, the co_await throws and what follows it in the caller is
// skipped.
asio::awaitable<void> Wait(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

using Steps = std::function<asio::awaitable<void>(const routes::MessageInfo&)>;

// Chat messages whose steps are the test's, in place of the pipeline.
class StandInMessages : public delivery::WorkKind {
 public:
  explicit StandInMessages(Steps steps) : steps_(std::move(steps)) {}
  std::string_view Name() const override { return "message"; }
  std::string_view Noun() const override { return "message"; }
  std::string Describe(const delivery::QueuedWork& item) const override {
    return "message " + item.key + " in chat " + item.chat;
  }
  // The parsed message is a temporary that lives until the whole co_await expression ends, so the
  // steps may use their reference to it after a pause. What the steps throw passes on to the
  // caller.
  asio::awaitable<void> Run(const delivery::QueuedWork& item) const override {
    co_await steps_(routes::UnmarshalMessageInfo(item.payload).first);
  }

 private:
  // A coroutine lambda's captures stay in this function object, not in the coroutine's frame, so
  // it must outlive the runs it started. The fixture's kinds keeps it alive.
  Steps steps_;
};

// Gives each test fresh databases, one thread for the io_context, and a way to start any number of
// named worker sets on the same queue.
class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    dbs = support::SharedMariaDb().NewDatabases();
    db = std::make_unique<platform::mysql::Database>(platform::mysql::DB::Open(dbs->ContactsDsn()).first);
    queue = std::make_unique<delivery::QueueStore>(*db);
    deliveries = std::make_unique<delivery::DeliveriesTable>(*db);
    housekeeper = std::make_unique<delivery::Housekeeper>(*deliveries, 24h);
    ASSERT_TRUE(support::Await(queue->Create()));
    loops.emplace_back([this] { io.run(); });
  }
  // The order matters: tell every instance to stop, wait for each to finish while the loop still
  // runs, then drop the work guard so that io.run() can return and its thread be joined. With the
  // guard still held, the join would never end. The get() blocks, so this must not run on the
  // loop's own thread.
  void TearDown() override {
    for (auto& w : instances) w->Stop();
    for (auto& w : instances) asio::co_spawn(io, w->Join(), asio::use_future).get();
    work.reset();
    for (auto& t : loops) t.join();
  }

  // Sets the name and a 50ms idle wait over whatever the config holds. Only the retry delays are
  // left to the caller, when given.
  QueueWorkers& Instance(const std::string& name, Steps steps, delivery::QueueWorkerConfig config = {}) {
    config.instance = name;
    // Two delays allow three runs: the first one and one after each delay.
    if (config.retry_delays.empty()) config.retry_delays = {100ms, 100ms};
    config.idle_wait = 50ms;
    metrics.push_back(std::make_unique<routes::Metrics>(true));
    kinds.push_back(std::make_unique<StandInMessages>(std::move(steps)));
    // The workers get a pointer to the kind and a reference to the metrics. Both vectors hold
    // unique_ptrs, so a later Instance call may grow them without moving the objects.
    instances.push_back(std::make_unique<QueueWorkers>(
        *queue, std::map<std::string, const delivery::WorkKind*, std::less<>>{{"message", kinds.back().get()}},
        *housekeeper, *metrics.back(), config));
    instances.back()->Start(io.get_executor());
    return *instances.back();
  }
  // Wakes no worker: a test calls Notify or leaves it to the idle wait. A failed ASSERT here
  // returns from this helper only, and the test goes on.
  void Store(const std::string& chat, const std::string& id) const {
    auto stored = support::Await(queue->Enqueue({.kind = "message", .chat = chat, .key = id, .payload = Event(chat, id)}));
    ASSERT_TRUE(stored) << stored.error().Message();
    ASSERT_EQ(*stored, delivery::Enqueued::kStored);
  }
  // Takes the first column of the first row. A query without rows throws from at(0), and SQL NULL
  // comes back as the text "NULL".
  std::string Scalar(const std::string& sql) const { return dbs->QueryContacts(sql).at(0).at(0).value_or("NULL"); }
  // Waits until no message is left queued.
  bool AllEnded(std::chrono::seconds limit = 30s) const {
    // A message being run still has the state 'queued', so the count reaches 0 only once each one
    // is done or failed. An empty table counts as ended too, so messages must be stored before
    // this is called.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (Scalar("SELECT COUNT(*) FROM message_queue WHERE state = 'queued'") == "0") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Members are destroyed from the last to the first, so the instances go before the kinds,
  // metrics, queue and io_context they use, and the databases go last.
  std::unique_ptr<support::Databases> dbs;
  std::unique_ptr<platform::mysql::Database> db;
  std::unique_ptr<delivery::QueueStore> queue;
  std::unique_ptr<delivery::DeliveriesTable> deliveries;
  std::unique_ptr<delivery::Housekeeper> housekeeper;
  asio::io_context io;
  // Keeps io.run() from returning while no worker has anything pending, such as before the first
  // Instance call.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> loops;
  std::vector<std::unique_ptr<routes::Metrics>> metrics;
  std::vector<std::unique_ptr<delivery::WorkKind>> kinds;
  std::vector<std::unique_ptr<QueueWorkers>> instances;
};

// What the stand-in steps saw.
struct Record {
  std::mutex mutex;
  // Both instances share one Record, so a chat already in this set means two of its messages
  // overlap, on whichever instance.
  std::set<std::string> running;                      // chats
  std::map<std::string, std::vector<std::string>> done;  // per chat, IDs as they ended
  std::map<std::string, int> runs;                    // per ID
  std::vector<std::string> faults;
};

TEST_F(Workers, TwoInstancesRunEachMessageOnceInChatOrderAndRetryTransportFailures) {
  Record record;
  auto steps = [&record](const routes::MessageInfo& m) -> asio::awaitable<void> {
    int run = 0;
    {
      // The lock is confined to this block and released before the pause. Held across the
      // co_await, it would block the loop's thread as soon as another run wanted it.
      const std::lock_guard lock(record.mutex);
      if (!record.running.insert(m.Info.Chat).second) record.faults.push_back("chat twice at once: " + m.Info.Chat);
      run = ++record.runs[m.Info.ID];
    }
    co_await Wait(10ms);  // a pause
    const bool fails = m.Info.ID == "always" || (m.Info.ID == "once" && run == 1);
    {
      const std::lock_guard lock(record.mutex);
      record.running.erase(m.Info.Chat);
      if (!fails) record.done[m.Info.Chat].push_back(m.Info.ID);
    }
    // Thrown only after the chat has left the running set; otherwise the retry would be noted as a
    // second run at once.
    if (fails) throw routes::TransportFailure("POST http://gw/chat/send/text: connection refused");
  };
  support::StdoutCapture out;
  // Each instance gets a copy of the steps, but the copies refer to the same record. Three slots
  // are fewer than the four chats, so neither instance can hold all chats at once.
  Instance("a", steps, {.in_progress = 3});
  Instance("b", steps, {.in_progress = 3});
  const std::vector<std::string> chats{"1@s", "2@s", "3@s", "4@s"};
  std::map<std::string, std::vector<std::string>> expected;
  for (int n = 0; n < 5; ++n) {
    for (const auto& chat : chats) {
      std::string id = chat.substr(0, 1) + "-" + std::to_string(n);
      if (chat == "1@s" && n == 1) id = "once";
      if (chat == "2@s" && n == 2) id = "always";
      Store(chat, id);
      // Chat 1 expects 1-0, once, 1-2, 1-3, 1-4. Chat 2 expects 2-0, 2-1, 2-3, 2-4: the message
      // that never succeeds is absent, yet those after it must still run once it has been given
      // up.
      if (id != "always") expected[chat].push_back(id);
      for (auto& w : instances) w->Notify();
    }
  }
  ASSERT_TRUE(AllEnded());
  const std::string printed = out.Stop();

  EXPECT_EQ(record.faults, std::vector<std::string>{});
  EXPECT_EQ(record.done, expected) << "each chat in arrival order; the retried message holds its chat back";
  EXPECT_EQ(record.runs["once"], 2);
  EXPECT_EQ(record.runs["always"], 3) << "the first run and one per delay";
  EXPECT_EQ(record.runs["3-4"], 1);
  // Attempts counts failed runs, not runs: "once" ran twice and shows 1, "always" ran three times
  // and shows 3.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(message_id, ' ', state, ' ', attempts ORDER BY id) FROM message_queue "
                   "WHERE state <> 'done' OR attempts > 0"),
            "once done 1,always failed 3");
  // One line per failed run (the two messages' runs may interleave), the
  // failed mark after the last.
  const auto lines = [&printed](const std::string& line) {
    std::size_t n = 0;
    for (auto at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) ++n;
    return n;
  };
  const std::string refused = ": POST http://gw/chat/send/text: connection refused\n";
  EXPECT_EQ(lines("Queued message's gateway call failed: message once in chat 1@s" + refused), 1u) << printed;
  EXPECT_EQ(lines("Queued message's gateway call failed: message always in chat 2@s" + refused), 3u) << printed;
  const std::string last = "Queued message failed after its last retry, not run again: message always in chat 2@s\n";
  EXPECT_EQ(lines(last), 1u) << printed;
  // One line for "once", three for the runs of "always" and one for its final failure make five.
  EXPECT_EQ(lines("\n"), 5u) << "nothing else printed\n" << printed;
  EXPECT_TRUE(printed.ends_with(last)) << printed;
}

// Runs wait in their pauses side by side, as many as the bound allows, each
// lease renewed while its steps outlast it.
TEST_F(Workers, PausedMessagesRunSideBySideUpToTheBoundWithTheirLeasesRenewed) {
  // The highest value that now reached is kept in most, which shows how many runs were paused
  // together.
  struct Running {
    std::mutex mutex;
    int now = 0, most = 0;
    std::map<std::string, int> runs;
  };
  Running a_runs, b_runs;
  const auto steps = [](Running& r) {
    // The capture refers to the caller's Running, not to the parameter, so it stays valid after
    // the outer lambda returns. Each instance thus gets its own counters.
    return [&r](const routes::MessageInfo& m) -> asio::awaitable<void> {
      {
        const std::lock_guard lock(r.mutex);
        r.most = std::max(r.most, ++r.now);
        ++r.runs[m.Info.ID];
      }
      // At 1500ms against a lease of 600ms, a run outlives its lease more than twice over, so
      // without renewals the other instance could claim the message while it is still running.
      co_await Wait(1500ms);  // longer than a lease
      const std::lock_guard lock(r.mutex);
      --r.now;
    };
  };
  constexpr int kChats = 100;
  // Each message has its own chat, so chat order holds none back. All 100 are stored before the
  // workers start, more than the 60 both can hold, so each instance has enough to reach its bound
  // of 30.
  for (int n = 0; n < kChats; ++n) Store(std::to_string(n) + "@s", "M" + std::to_string(n));
  Instance("a", steps(a_runs), {.in_progress = 30, .claim_batch = 8, .lease = 600ms});
  Instance("b", steps(b_runs), {.in_progress = 30, .claim_batch = 8, .lease = 600ms});
  ASSERT_TRUE(AllEnded());
  EXPECT_EQ(a_runs.most, 30);
  EXPECT_EQ(b_runs.most, 30);
  std::map<std::string, int> runs = a_runs.runs;
  // Adding up the two maps exposes a message that ran once on each side: it would show 2.
  for (const auto& [id, n] : b_runs.runs) runs[id] += n;
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kChats));
  for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id << ": a lease lapsed and another instance ran it again";
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM message_queue WHERE state = 'done' AND attempts = 0"), std::to_string(kChats));
}

TEST_F(Workers, AMessageLeftByADeadWorkerRunsAgainWhenItsLeaseExpires) {
  Store("1@s", "A");
  // Claims straight from the queue under a name no worker uses. Nothing renews this lease, so it
  // ends after 500ms and the message becomes free for the instance below.
  const auto dead = support::Await(queue->Claim("dead#0", 500ms));
  ASSERT_TRUE(dead && dead->has_value());
  std::atomic<int> runs{0};
  Instance("b", [&](const routes::MessageInfo&) -> asio::awaitable<void> {
    ++runs;
    co_return;
  });
  ASSERT_TRUE(AllEnded());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Scalar("SELECT state FROM message_queue"), "done");
}

TEST_F(Workers, ALeaseTakenOverStopsTheRunHere) {
  Store("1@s", "A");
  std::atomic<bool> started{false}, ended{false};
  support::StdoutCapture out;
  // The 10s pause is longer than the 5s the test waits below, so the run cannot leave by finishing
  // normally.
  auto& workers = Instance("a",
                           [&](const routes::MessageInfo&) -> asio::awaitable<void> {
                             started = true;
                             co_await Wait(10s);
                             ended = true;
                           },
                           {.in_progress = 1, .lease = 600ms});
  while (!started) std::this_thread::sleep_for(10ms);
  // Another instance took it (this one's renewals were out of reach).
  dbs->ExecContacts("UPDATE message_queue SET lease_owner = 'b#0', lease_until = UTC_TIMESTAMP(3) + INTERVAL 1 MINUTE");
  // Nobody tells the workers of the change; they have to find it in the database. The new lease
  // lasts a minute, well beyond this wait.
  for (auto until = std::chrono::steady_clock::now() + 5s; workers.Held() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(workers.Held(), 0u);
  EXPECT_FALSE(ended) << "cancelled at its pause";
  EXPECT_EQ(out.Stop(), "Queued message taken over by another worker, its run here stopped: message A in chat 1@s\n");
  // The stopped run must leave the row as the new owner has it, neither marking it done nor
  // clearing the lease.
  EXPECT_EQ(Scalar("SELECT CONCAT(state, ' ', lease_owner) FROM message_queue"), "queued b#0");
}

TEST_F(Workers, AStopFinishesWhatItHoldsAndTakesNothingMore) {
  Store("1@s", "A");
  std::atomic<int> started{0};
  auto& workers = Instance("a", [&](const routes::MessageInfo&) -> asio::awaitable<void> {
    ++started;
    co_await Wait(300ms);
  });
  while (started == 0) std::this_thread::sleep_for(10ms);
  // Comes while A is in its 300ms pause and before B is stored, so B can only be taken by a worker
  // that ignores the stop, even when notified.
  workers.Stop();
  Store("1@s", "B");
  workers.Notify();
  // Returns once A's run has ended, which is why A can be expected as done right after it.
  asio::co_spawn(io, workers.Join(), asio::use_future).get();
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(message_id, ' ', state ORDER BY id) FROM message_queue"), "A done,B queued");
  EXPECT_EQ(started, 1);
}

TEST_F(Workers, ReleaseHeldHandsTheMessagesBack) {
  Store("1@s", "A");
  std::atomic<bool> started{false};
  auto& workers = Instance("a", [&](const routes::MessageInfo&) -> asio::awaitable<void> {
    started = true;
    co_await Wait(2s);
  }, {.in_progress = 1});
  while (!started) std::this_thread::sleep_for(10ms);
  asio::co_spawn(io, workers.ReleaseHeld(), asio::use_future).get();
  EXPECT_EQ(workers.Held(), 0u);
  // Tried once, without waiting for a lease to run out, so it succeeds only if ReleaseHeld has
  // already given the message up in the database.
  const auto taken = support::Await(queue->Claim("b#0", 30s));
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->key, "A");
}

}  // namespace
