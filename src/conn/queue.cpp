// Statements on the message queue. Times are the database server's UTC
// clock (to the millisecond), so that instances with skewed clocks agree on
// leases and delays.
//
// Claim, the one that must hold under concurrency, is a READ COMMITTED
// transaction of three statements:
//  1. the candidate: the first row in arrival order that is queued, ready,
//     not leased, and whose chat has no earlier queued row and no leased
//     row, locked FOR UPDATE SKIP LOCKED: a row another claimer is taking
//     is passed over, never waited for. The chat conditions are a plain
//     read (what is committed when the statement starts), so by themselves
//     they could miss a lease committed a moment ago or an earlier message
//     committed late; hence
//  2. the check: the chat's other queued rows, read with locks (FOR UPDATE,
//     waiting, not skipping): none may be earlier than the candidate or be
//     leased. A locking read sees the latest committed rows and waits for a
//     claimer holding one of them, so two claimers of one chat cannot both
//     pass: whichever checks second sees the other's candidate, either
//     still locked (it waits, then sees the lease) or already leased. A
//     wait that would close a cycle is a deadlock the server breaks by
//     rolling one back; that one takes nothing this time.
//  3. the lease: a conditional UPDATE of the candidate, then commit.
// READ COMMITTED keeps step 1 from leaving locks (or gap locks, which would
// hold up the webhook's inserts) on the rows it passes over.
#include "conn/queue.hpp"

#include <string>

#include "conn/deliveries.hpp"
#include "conn/queue_schema.hpp"

namespace conn {
namespace {

using platform::Error;
using platform::mysql::Args;
using platform::mysql::DB;
using platform::mysql::Isolation;
using platform::mysql::Tx;

class QueueCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "message queue"; }
  std::string message(int code) const override {
    switch (static_cast<QueueErrc>(code)) {
      case QueueErrc::kLeaseLost:
        return "message no longer held";
      case QueueErrc::kNotQueueable:
        return "message cannot be queued";
    }
    return "unknown";
  }
};

constexpr std::string_view kProbe = "SELECT COUNT(*) FROM message_queue WHERE id = 0";

// Affected rows 1 for a new row, 0 when it was there (see deliveries.cpp).
constexpr std::string_view kRecordDelivery =
    "INSERT INTO deliveries (chat, message_id, received_at) VALUES (?, ?, UTC_TIMESTAMP()) "
    "ON DUPLICATE KEY UPDATE id = id";
// The queue's own key catches a repeat whose deliveries row housekeeping
// has removed while the message still waits.
constexpr std::string_view kInsert =
    "INSERT INTO message_queue (chat, message_id, event, received_at, ready_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE id = id";

constexpr std::string_view kCandidate =
    "SELECT q.id, q.chat, q.message_id, q.event, q.attempts FROM message_queue q FORCE INDEX (pending) "
    "WHERE q.state = 'queued' AND q.ready_at <= UTC_TIMESTAMP(3) "
    "AND (q.lease_until IS NULL OR q.lease_until <= UTC_TIMESTAMP(3)) "
    "AND NOT EXISTS (SELECT 1 FROM message_queue e WHERE e.chat = q.chat AND e.state = 'queued' AND e.id < q.id) "
    "AND NOT EXISTS (SELECT 1 FROM message_queue l WHERE l.chat = q.chat AND l.state = 'queued' "
    "AND l.lease_until > UTC_TIMESTAMP(3)) "
    "ORDER BY q.id LIMIT 1 FOR UPDATE SKIP LOCKED";
// Waits at most this long (seconds) for a row another claimer or the
// webhook holds; they hold rows for a few statements only.
constexpr std::string_view kChatCheck =
    "SELECT COUNT(*) FROM message_queue FORCE INDEX (chat_order) "
    "WHERE chat = ? AND state = 'queued' AND id <> ? AND (id < ? OR lease_until > UTC_TIMESTAMP(3)) "
    "FOR UPDATE WAIT 5";
constexpr std::string_view kLease =
    "UPDATE message_queue SET lease_owner = ?, lease_until = UTC_TIMESTAMP(3) + INTERVAL ? MICROSECOND "
    "WHERE id = ? AND state = 'queued' AND (lease_until IS NULL OR lease_until <= UTC_TIMESTAMP(3))";
// Rounds of Claim when a candidate fails its check: the next round no
// longer picks it (its chat's blocker is committed by then).
constexpr int kClaimRounds = 3;

// The lease holder's statements: the id and the owner are their last two
// values.
constexpr std::string_view kHeld = " WHERE id = ? AND lease_owner = ? AND state = 'queued'";
constexpr std::string_view kRenew = "UPDATE message_queue SET lease_until = UTC_TIMESTAMP(3) + INTERVAL ? MICROSECOND";
constexpr std::string_view kFinish =
    "UPDATE message_queue SET state = 'done', finished_at = UTC_TIMESTAMP(3), lease_owner = NULL, "
    "lease_until = NULL";
constexpr std::string_view kRetry =
    "UPDATE message_queue SET attempts = attempts + 1, ready_at = UTC_TIMESTAMP(3) + INTERVAL ? MICROSECOND, "
    "lease_owner = NULL, lease_until = NULL";
constexpr std::string_view kFail =
    "UPDATE message_queue SET state = 'failed', attempts = attempts + 1, finished_at = UTC_TIMESTAMP(3), "
    "lease_owner = NULL, lease_until = NULL";
constexpr std::string_view kRelease = "UPDATE message_queue SET lease_owner = NULL, lease_until = NULL";
constexpr std::string_view kHolds = "SELECT COUNT(*) FROM message_queue";

constexpr std::string_view kRemoveOld =
    "DELETE FROM message_queue WHERE state IN ('done', 'failed') "
    "AND finished_at < UTC_TIMESTAMP(3) - INTERVAL ? SECOND LIMIT 5000";
constexpr std::int64_t kRemoveBatch = 5000;

constexpr std::string_view kDepth =
    "SELECT COUNT(*), COALESCE(TIMESTAMPDIFF(MICROSECOND, MIN(received_at), UTC_TIMESTAMP(3)), 0) FROM "
    "(SELECT received_at FROM message_queue FORCE INDEX (pending) WHERE state = 'queued' "
    "AND ready_at <= UTC_TIMESTAMP(3) AND (lease_until IS NULL OR lease_until <= UTC_TIMESTAMP(3)) "
    "ORDER BY id LIMIT 100000) ready";
static_assert(kDepthCap == 100000, "the LIMIT in kDepth");

std::int64_t Micros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::pair<std::int64_t, Error> Run(const DB& db, std::string_view statement, const Args& args) {
  auto [stmt, error] = db.Prepare(statement);
  if (error) return {0, error};
  return stmt.Exec(args);
}

// A lock wait the server ended (a deadlock it broke, or the wait limit):
// it rolled the claim back, which takes nothing this time. The driver's
// text carries the server's code.
bool LockConflict(const Error& error) {
  const std::string& text = error.Message();
  return text.starts_with("Error 1213 ") || text.starts_with("Error 1205 ");
}

enum class Round { kTaken, kNone, kAgain };

// One claim transaction (see the top of the file).
std::pair<Round, Error> ClaimRound(const DB& db, std::string_view owner, std::chrono::milliseconds lease,
                                   QueuedMessage& out) {
  auto [tx, begin_error] = db.Begin(Isolation::kReadCommitted);
  if (begin_error) return {Round::kNone, begin_error};
  {
    auto [rows, error] = tx.Query(kCandidate, {});
    if (error) return {Round::kNone, error};
    if (!rows.Next()) return {Round::kNone, rows.Err()};
    if (Error e = rows.Scan({&out.id, &out.chat, &out.message_id, &out.event, &out.attempts})) {
      return {Round::kNone, e};
    }
  }
  std::int64_t blockers = 0;
  if (Error error = tx.QueryRow(kChatCheck, {out.chat, out.id, out.id}, {&blockers})) {
    return {LockConflict(error) ? Round::kAgain : Round::kNone, LockConflict(error) ? Error() : error};
  }
  if (blockers > 0) return {Round::kAgain, Error()};
  auto [leased, error] = tx.Exec(kLease, {std::string(owner), Micros(lease), out.id});
  if (error) return {Round::kNone, error};
  if (leased != 1) return {Round::kAgain, Error()};
  if (Error e = tx.Commit()) return {Round::kNone, e};
  return {Round::kTaken, Error()};
}

}  // namespace

const boost::system::error_category& QueueErrorCategory() {
  static const QueueCategory kCategory;
  return kCategory;
}

std::optional<std::chrono::milliseconds> RetryDelay(std::int64_t attempts,
                                                    const std::vector<std::chrono::milliseconds>& delays) {
  if (attempts < 0 || static_cast<std::size_t>(attempts) >= delays.size()) return std::nullopt;
  return delays[static_cast<std::size_t>(attempts)];
}

Error MessageQueue::Create() const {
  if (Error error = CreateDeliveries(db_)) return error;
  Error created = Run(db_, kQueueSchema, {}).second;
  if (!created) return created;
  std::int64_t count = 0;
  if (!db_.QueryRow(kProbe, {}, {&count})) return Error();
  return created;
}

bool Queueable(std::string_view chat, std::string_view message_id, std::size_t event_size) {
  return !message_id.empty() && chat.size() <= kDeliveryKeyMax && message_id.size() <= kDeliveryKeyMax &&
         event_size <= kQueuedEventMax;
}

std::pair<Enqueued, Error> MessageQueue::Enqueue(std::string_view chat, std::string_view message_id,
                                                 std::string_view event) const {
  if (!Queueable(chat, message_id, event.size())) {
    return {Enqueued::kRepeat, Error("queue: message " + std::string(message_id.substr(0, kDeliveryKeyMax)) +
                                         " cannot be queued (no ID, or a key or event too long)",
                                     QueueErrc::kNotQueueable)};
  }
  auto [tx, error] = db_.Begin();
  if (error) return {Enqueued::kRepeat, error};
  const Args key{std::string(chat), std::string(message_id)};
  auto [recorded, record_error] = tx.Exec(kRecordDelivery, key);
  if (record_error) return {Enqueued::kRepeat, record_error};
  if (recorded != 1) return {Enqueued::kRepeat, Error()};  // rolled back: nothing changes
  auto [stored, store_error] = tx.Exec(kInsert, {key[0], key[1], std::string(event)});
  if (store_error) return {Enqueued::kRepeat, store_error};
  if (stored != 1) return {Enqueued::kRepeat, Error()};
  if (Error e = tx.Commit()) return {Enqueued::kRepeat, e};
  return {Enqueued::kStored, Error()};
}

std::pair<std::optional<QueuedMessage>, Error> MessageQueue::Claim(std::string_view owner,
                                                                   std::chrono::milliseconds lease) const {
  for (int round = 0; round < kClaimRounds; ++round) {
    QueuedMessage message;
    auto [result, error] = ClaimRound(db_, owner, lease, message);
    if (result == Round::kTaken) return {std::move(message), Error()};
    if (result == Round::kNone) return {std::nullopt, error};
  }
  return {std::nullopt, Error()};
}

Error MessageQueue::OnHeld(std::string_view statement, std::int64_t id, std::string_view owner, Args leading) const {
  leading.emplace_back(id);
  leading.emplace_back(std::string(owner));
  auto [changed, error] = Run(db_, std::string(statement) + std::string(kHeld), leading);
  if (error) return error;
  if (changed == 1) return Error();
  // No change: not held, or (Renew only) the same expiry written twice in
  // one millisecond.
  std::int64_t held = 0;
  if (Error e = db_.QueryRow(std::string(kHolds) + std::string(kHeld), {id, std::string(owner)}, {&held})) return e;
  if (held == 1 && statement == kRenew) return Error();
  return Error("queue: message " + std::to_string(id) + " no longer held by " + std::string(owner),
               QueueErrc::kLeaseLost);
}

Error MessageQueue::Renew(std::int64_t id, std::string_view owner, std::chrono::milliseconds lease) const {
  return OnHeld(kRenew, id, owner, {Micros(lease)});
}

Error MessageQueue::Finish(std::int64_t id, std::string_view owner) const { return OnHeld(kFinish, id, owner, {}); }

Error MessageQueue::Retry(std::int64_t id, std::string_view owner, std::chrono::milliseconds delay) const {
  return OnHeld(kRetry, id, owner, {Micros(delay)});
}

Error MessageQueue::Fail(std::int64_t id, std::string_view owner) const { return OnHeld(kFail, id, owner, {}); }

Error MessageQueue::Release(std::int64_t id, std::string_view owner) const { return OnHeld(kRelease, id, owner, {}); }

std::pair<std::int64_t, Error> MessageQueue::RemoveOlderThan(std::chrono::seconds window) const {
  std::int64_t removed = 0;
  for (;;) {
    auto [affected, error] = Run(db_, kRemoveOld, {static_cast<std::int64_t>(window.count())});
    if (error) return {removed, error};
    removed += affected;
    if (affected < kRemoveBatch) break;
  }
  return {removed, RemoveDeliveriesOlderThan(db_, window).second};
}

std::pair<QueueDepth, Error> MessageQueue::Depth() const {
  QueueDepth depth;
  std::int64_t micros = 0;
  if (Error error = db_.QueryRow(kDepth, {}, {&depth.ready, &micros})) return {QueueDepth{}, error};
  depth.oldest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(micros));
  return {depth, Error()};
}

}  // namespace conn
