// Delivery: everything between "a chat message was decoded" and "its steps
// ended". The webhook hands each decoded message to Take and answers by the
// outcome; the rest is here: the redelivery guard and its record, the
// direct and the queued runner, the one catch policy for a run of steps
// (steps.hpp), retries and the forget-on-failure rule, the stop's part, and
// the housekeeper of the delivery tables.
//
// Path of one message, direct mode: Take (skipped? known here?) → Direct-
// Runner (claim in the deliveries table → lines → the pipeline's steps,
// caught as RunSteps does, all in one coroutine) → the webhook's reply. Queue mode: Take → QueuedRunner (stored with its
// deliveries row → lines → a worker woken) → the webhook's reply; later a
// worker (workers.cpp) claims it → MessageWork → RunSteps → the pipeline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/deliveries_table.hpp"
#include "delivery/direct.hpp"
#include "delivery/guard.hpp"
#include "delivery/housekeeper.hpp"
#include "delivery/outcome.hpp"
#include "delivery/queue.hpp"
#include "delivery/queue_store.hpp"
#include "delivery/queued.hpp"
#include "delivery/work.hpp"
#include "platform/mysql/database.hpp"
#include "routes/bot/pipeline.hpp"
#include "routes/events/events.hpp"
#include "routes/metrics.hpp"
#include "settings/settings.hpp"

namespace delivery {

//---------------------------------------------------------------------------
// The decision on arrival

// What becomes of a chat message as it arrives, before anything is awaited.
enum class Arrival {
  kSkip,    // it runs no steps: its lines and the reason, every time it comes
  kStale,   // a signed message older than the window: one line, nothing run
  kQueue,   // queue mode and the queue can hold it: stored, run by a worker
  kRepeat,  // this process has it already: one line, nothing run
  kRun,     // run here, once the database's record has it
};

struct ArrivalFacts {
  bool runs_no_steps = false;  // sent by this account, or without a sender
  bool queue_holds = false;    // queue mode, and a key and size the queue can hold
  bool seen_here = false;      // this process has taken it on before (asked last)
  // Signed bodies, and its Info.Timestamp older than REDELIVERY_WINDOW: a
  // replay, perhaps, whose record may be gone (see signed_replay.hpp).
  bool stale_signed = false;
};

// The table, first row that applies: runs_no_steps → kSkip; stale_signed →
// kStale; queue_holds → kQueue; seen_here → kRepeat; else kRun. A message the queue cannot hold
// (no ID, an event over its limit) runs as in direct mode, rather than being
// refused forever.
Arrival Decide(const ArrivalFacts& facts);

// After a direct run: whether the message's record goes. It stays when the
// steps ran to their end; otherwise the connection is closed without a
// reply, and the gateway's next attempt must run the message again.
bool ForgetAfter(Outcome run);

//---------------------------------------------------------------------------

// How a message was taken on: settled at once, on the event loop, or to be
// awaited.
struct Handover {
  std::optional<Outcome> settled;  // kSkipped or kRepeat
  // Otherwise the delivery, to be awaited on the event loop of the request
  // (once: it takes the message over): the reply to its outcome once the
  // message is stored (queue) or its steps ended (direct). A direct run that
  // failed raises its failure after the record is forgotten, so that the
  // connection closes without a reply.
  std::function<boost::asio::awaitable<platform::http::Response>()> later;
};

class Delivery {
 public:
  // contacts: the contacts database, where the deliveries record and (queue
  // mode) the queue are; steps: what a chat message runs. Every part
  // outlives the delivery. Starts nothing.
  Delivery(const settings::Settings& config, const platform::mysql::Database& contacts,
           const routes::MessageSteps& steps, routes::Metrics& metrics);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // A further kind of work for the queue's workers (alerts, confirmed
  // commands), before Start. With one, the workers run in direct mode too
  // (chat messages still run directly there).
  void AddKind(std::unique_ptr<WorkKind> kind);
  // An item of such a kind was stored (QueueStore::Enqueue): the idle
  // workers look now rather than at their next look. Thread-safe; nothing
  // before Start.
  void Notify();

  // Start step, before the webhook takes events: creates the delivery
  // tables (a database out of reach is printed and not fatal) and starts
  // the workers when there are any. Blocks.
  void Start();

  // Takes a decoded chat message on (see Decide); a delivery to await
  // ends with answer's reply to its outcome.
  Handover Take(routes::MessageEvent&& event, Answer answer);

  // The stop. At the drain limit, before the requests still running are cut
  // without a reply: their records go, so that the gateway's next attempt
  // runs them again. Blocks.
  void BeforeCut();
  // Once the web front has closed: the workers finish what they hold within
  // the limit, and what still runs then is handed back (true: work was cut
  // and the process must end without returning from main).
  bool Stop(std::chrono::milliseconds limit);

 private:
  const settings::Settings& config_;
  routes::Metrics& metrics_;
  DeliveriesTable deliveries_;
  QueueStore store_;  // the webhook's side of the queue
  Housekeeper housekeeper_;
  RedeliveryGuard guard_;
  const routes::Pipeline pipeline_;  // with its dialogue, built once
  DirectRunner direct_;
  std::vector<std::unique_ptr<WorkKind>> kinds_;
  std::unique_ptr<Queue> queue_;            // the workers, when there are any
  std::unique_ptr<QueuedRunner> queued_;    // queue mode
};

}  // namespace delivery
