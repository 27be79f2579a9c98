// Statements on the queue. Times are the database server's UTC clock (to
// the millisecond), so that instances with skewed clocks agree on leases
// and delays.
//
// Claim, the one that must hold under concurrency, is a READ COMMITTED
// transaction of three steps (a batch claim runs 2 and 3 for each of its
// candidates, and leases those that pass):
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
#include "delivery/queue_store.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "delivery/queue_schema.hpp"
#include "platform/mysql/error.hpp"

namespace delivery {
namespace {

using platform::Error;
using platform::Result;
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
        return "item no longer held";
      case QueueErrc::kNotQueueable:
        return "item cannot be queued";
      case QueueErrc::kNoAnswer:
        return "no answer from the database in time";
    }
    return "unknown";
  }
};

constexpr std::string_view kProbe = "SELECT COUNT(*) FROM message_queue WHERE id = 0";
// A table made before items had kinds: its items are all chat messages.
constexpr std::string_view kKindProbe = "SELECT COUNT(kind) FROM message_queue WHERE id = 0";
constexpr std::string_view kAddKind =
    "ALTER TABLE message_queue ADD COLUMN IF NOT EXISTS kind VARBINARY(32) NOT NULL DEFAULT 'message' AFTER id";
// The server's ER_BAD_FIELD_ERROR: the kind column is not there.
constexpr int kUnknownColumn = 1054;

// The queue's own key catches a repeat whose deliveries row housekeeping
// has removed while the item still waits.
constexpr std::string_view kInsert =
    "INSERT INTO message_queue (kind, chat, message_id, event, received_at, ready_at) "
    "VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE id = id";

// The first `?` candidates: one per chat (a chat's later rows have an
// earlier queued row), so a batch claim leases at most one item per chat.
constexpr std::string_view kCandidates =
    "SELECT q.id, q.kind, q.chat, q.message_id, q.event, q.attempts FROM message_queue q FORCE INDEX (pending) "
    "WHERE q.state = 'queued' AND q.ready_at <= UTC_TIMESTAMP(3) "
    "AND (q.lease_until IS NULL OR q.lease_until <= UTC_TIMESTAMP(3)) "
    "AND NOT EXISTS (SELECT 1 FROM message_queue e WHERE e.chat = q.chat AND e.state = 'queued' AND e.id < q.id) "
    "AND NOT EXISTS (SELECT 1 FROM message_queue l WHERE l.chat = q.chat AND l.state = 'queued' "
    "AND l.lease_until > UTC_TIMESTAMP(3)) "
    "ORDER BY q.id LIMIT ? FOR UPDATE SKIP LOCKED";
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

enum class Round { kTaken, kNone, kAgain };

// One claim transaction (see the top of the file): leases to owners in
// their order, into out.
std::pair<Round, Error> ClaimRound(const DB& db, const std::vector<std::string>& owners,
                                   std::chrono::milliseconds lease, std::vector<Claimed>& out) {
  auto [tx, begin_error] = db.Begin(Isolation::kReadCommitted);
  if (begin_error) return {Round::kNone, begin_error};
  std::vector<QueuedWork> candidates;
  {
    auto [rows, error] = tx.Query(kCandidates, {static_cast<std::int64_t>(owners.size())});
    if (error) return {Round::kNone, error};
    while (rows.Next()) {
      QueuedWork& c = candidates.emplace_back();
      if (Error e = rows.Scan({&c.id, &c.kind, &c.chat, &c.key, &c.payload, &c.attempts})) return {Round::kNone, e};
    }
    if (Error e = rows.Err()) return {Round::kNone, e};
  }
  if (candidates.empty()) return {Round::kNone, Error()};
  for (QueuedWork& candidate : candidates) {
    std::int64_t blockers = 0;
    if (Error error = tx.QueryRow(kChatCheck, {candidate.chat, candidate.id, candidate.id}, {&blockers})) {
      out.clear();
      // A lock wait the server ended (a deadlock it broke, or the wait
      // limit): it rolled the claim back, which takes nothing this time.
      if (error.Kind() == platform::mysql::Errc::kLockConflict) return {Round::kAgain, Error()};
      return {Round::kNone, error};
    }
    if (blockers > 0) continue;
    const std::string& owner = owners[out.size()];
    auto [leased, error] = tx.Exec(kLease, {owner, Micros(lease), candidate.id});
    if (error) {
      out.clear();
      return {Round::kNone, error};
    }
    if (leased == 1) out.push_back({owner, std::move(candidate)});
  }
  if (out.empty()) return {Round::kAgain, Error()};
  if (Error e = tx.Commit()) {
    out.clear();
    return {Round::kNone, e};
  }
  return {Round::kTaken, Error()};
}

Result<std::vector<Claimed>> ClaimOn(const DB& db, const std::vector<std::string>& owners,
                                     std::chrono::milliseconds lease) {
  std::vector<Claimed> claimed;
  if (owners.empty()) return claimed;
  for (int round = 0; round < kClaimRounds; ++round) {
    auto [result, error] = ClaimRound(db, owners, lease, claimed);
    if (result == Round::kTaken) return claimed;
    if (result == Round::kNone) {
      if (error) return error;
      return claimed;
    }
  }
  return claimed;
}

// The renewal of up to kRenewChunk leases: a statement of fixed text (kept
// prepared on its connection), the unused places given id 0, which no row
// has. An owner names one lease of one item, so the two lists together
// match exactly the items still held by their owners.
std::string Placeholders(std::size_t n) {
  std::string out = "(?";
  for (std::size_t i = 1; i < n; ++i) out += ",?";
  return out + ")";
}

const std::string& RenewChunkStatement() {
  static const std::string kStatement =
      "UPDATE message_queue SET lease_until = UTC_TIMESTAMP(3) + INTERVAL ? MICROSECOND WHERE state = 'queued' "
      "AND id IN " + Placeholders(kRenewChunk) + " AND lease_owner IN " + Placeholders(kRenewChunk);
  return kStatement;
}

const std::string& HoldersStatement() {
  static const std::string kStatement =
      "SELECT id, lease_owner FROM message_queue WHERE state = 'queued' AND id IN " + Placeholders(kRenewChunk);
  return kStatement;
}

// Renews held[from, from + kRenewChunk); adds the places of those no
// longer held to lost.
Error RenewChunk(const DB& db, const std::vector<HeldLease>& held, std::size_t from, std::chrono::milliseconds lease,
                 std::vector<std::size_t>& lost) {
  const std::size_t to = std::min(held.size(), from + kRenewChunk);
  Args ids;
  ids.reserve(kRenewChunk);
  for (std::size_t i = from; i < to; ++i) ids.emplace_back(held[i].id);
  ids.resize(kRenewChunk, std::int64_t{0});
  Args args{Micros(lease)};
  args.reserve(1 + 2 * kRenewChunk);
  args.insert(args.end(), ids.begin(), ids.end());
  for (std::size_t i = from; i < to; ++i) args.emplace_back(held[i].owner);
  args.resize(1 + 2 * kRenewChunk, std::string());
  auto [changed, error] = db.Exec(RenewChunkStatement(), args);
  if (error) return error;
  if (static_cast<std::size_t>(changed) == to - from) return Error();
  // Some not changed: not held any more, or (still held) the same expiry
  // written twice in one millisecond.
  auto [rows, query_error] = db.Query(HoldersStatement(), ids);
  if (query_error) return query_error;
  std::set<std::pair<std::int64_t, std::string>> holders;
  for (std::pair<std::int64_t, std::optional<std::string>> row; rows.Next();) {
    if (Error e = rows.Scan({&row.first, &row.second})) return e;
    if (row.second) holders.emplace(row.first, std::move(*row.second));
  }
  if (Error e = rows.Err()) return e;
  for (std::size_t i = from; i < to; ++i) {
    if (!holders.contains({held[i].id, held[i].owner})) lost.push_back(i);
  }
  return Error();
}

Error CreateOn(const DB& db) {
  if (Error error = DeliveriesTable::CreateOn(db)) return error;
  Error created = db.Exec(kQueueSchema, {}).second;
  std::int64_t count = 0;
  if (Error probe = db.QueryRow(kKindProbe, {}, {&count})) {
    if (probe.Kind() != platform::mysql::ServerCode(kUnknownColumn)) return created ? created : probe;
    if (Error added = db.Exec(kAddKind, {}).second) return added;
  }
  return Error();
}

Error OnHeld(const DB& db, std::string_view statement, std::int64_t id, std::string_view owner, Args leading) {
  leading.emplace_back(id);
  leading.emplace_back(std::string(owner));
  auto [changed, error] = db.Exec(std::string(statement) + std::string(kHeld), leading);
  if (error) return error;
  if (changed == 1) return Error();
  // No change: not held, or (Renew only) the same expiry written twice in
  // one millisecond.
  std::int64_t held = 0;
  if (Error e = db.QueryRow(std::string(kHolds) + std::string(kHeld), {id, std::string(owner)}, {&held})) return e;
  if (held == 1 && statement == kRenew) return Error();
  return Error("queue: item " + std::to_string(id) + " no longer held by " + std::string(owner),
               QueueErrc::kLeaseLost);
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

bool Queueable(std::string_view chat, std::string_view key, std::size_t payload_size) {
  return !key.empty() && chat.size() <= kDeliveryKeyMax && key.size() <= kDeliveryKeyMax &&
         payload_size <= kQueuedPayloadMax;
}

// Not coroutines: each hands its arguments to the database's thread by
// value.

QueueStore::Awaited<void> QueueStore::Create() const {
  return db_.Call([](const DB& db) { return platform::ResultOf(CreateOn(db)); });
}

namespace {

Result<Enqueued> EnqueueOn(const DB& db, const NewWork& work) {
  if (!Queueable(work.chat, work.key, work.payload.size())) {
    return Error("queue: " + work.kind + " " + work.key.substr(0, kDeliveryKeyMax) +
                     " cannot be queued (no key, or a key or payload too long)",
                 QueueErrc::kNotQueueable);
  }
  auto [tx, error] = db.Begin();
  if (error) return error;
  auto [recorded, record_error] = tx.Exec(DeliveriesTable::kRecord, {work.chat, work.key});
  if (record_error) return record_error;
  if (recorded != 1) return Enqueued::kRepeat;  // rolled back: nothing changes
  auto [stored, store_error] = tx.Exec(kInsert, {work.kind, work.chat, work.key, work.payload});
  if (store_error) return store_error;
  if (stored != 1) return Enqueued::kRepeat;
  if (Error e = tx.Commit()) return e;
  return Enqueued::kStored;
}

// The answer of a call awaited with a deadline: none in time is kNoAnswer.
QueueStore::Awaited<Enqueued> AnsweredWithin(boost::asio::awaitable<std::optional<Result<Enqueued>>> pending,
                                             std::chrono::milliseconds most) {
  std::optional<Result<Enqueued>> answer = co_await std::move(pending);
  if (answer) co_return std::move(*answer);
  co_return Error("no answer from the database within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(most).count()) + " s",
                  QueueErrc::kNoAnswer);
}

}  // namespace

QueueStore::Awaited<Enqueued> QueueStore::Enqueue(NewWork work) const {
  return db_.Call([work = std::move(work)](const DB& db) { return EnqueueOn(db, work); });
}

QueueStore::Awaited<Enqueued> QueueStore::Enqueue(NewWork work, std::chrono::milliseconds most) const {
  return AnsweredWithin(db_.CallWithin(most, [work = std::move(work)](const DB& db) { return EnqueueOn(db, work); }),
                        most);
}

QueueStore::Awaited<std::optional<QueuedWork>> QueueStore::Claim(std::string owner,
                                                                 std::chrono::milliseconds lease) const {
  return db_.Call([owner = std::move(owner), lease](const DB& db) -> Result<std::optional<QueuedWork>> {
    auto claimed = ClaimOn(db, {owner}, lease);
    if (!claimed) return claimed.error();
    if (claimed->empty()) return std::optional<QueuedWork>();
    return std::optional<QueuedWork>(std::move(claimed->front().work));
  });
}

QueueStore::Awaited<std::vector<Claimed>> QueueStore::ClaimBatch(std::vector<std::string> owners,
                                                                 std::chrono::milliseconds lease) const {
  return db_.Call([owners = std::move(owners), lease](const DB& db) { return ClaimOn(db, owners, lease); });
}

QueueStore::Awaited<std::vector<std::size_t>> QueueStore::RenewAll(std::vector<HeldLease> held,
                                                                   std::chrono::milliseconds lease) const {
  return db_.Call([held = std::move(held), lease](const DB& db) -> Result<std::vector<std::size_t>> {
    std::vector<std::size_t> lost;
    for (std::size_t from = 0; from < held.size(); from += kRenewChunk) {
      if (Error error = RenewChunk(db, held, from, lease, lost)) return error;
    }
    return lost;
  });
}

QueueStore::Awaited<void> QueueStore::Renew(std::int64_t id, std::string owner,
                                             std::chrono::milliseconds lease) const {
  return db_.Call([id, owner = std::move(owner), lease](const DB& db) {
    return platform::ResultOf(OnHeld(db, kRenew, id, owner, {Micros(lease)}));
  });
}

QueueStore::Awaited<void> QueueStore::Finish(std::int64_t id, std::string owner) const {
  return db_.Call([id, owner = std::move(owner)](const DB& db) { return platform::ResultOf(OnHeld(db, kFinish, id, owner, {})); });
}

QueueStore::Awaited<void> QueueStore::Retry(std::int64_t id, std::string owner,
                                             std::chrono::milliseconds delay) const {
  return db_.Call([id, owner = std::move(owner), delay](const DB& db) {
    return platform::ResultOf(OnHeld(db, kRetry, id, owner, {Micros(delay)}));
  });
}

QueueStore::Awaited<void> QueueStore::Fail(std::int64_t id, std::string owner) const {
  return db_.Call([id, owner = std::move(owner)](const DB& db) { return platform::ResultOf(OnHeld(db, kFail, id, owner, {})); });
}

QueueStore::Awaited<void> QueueStore::Release(std::int64_t id, std::string owner) const {
  return db_.Call([id, owner = std::move(owner)](const DB& db) { return platform::ResultOf(OnHeld(db, kRelease, id, owner, {})); });
}

QueueStore::Awaited<std::int64_t> QueueStore::RemoveOlderThan(std::chrono::seconds window) const {
  return db_.Call([window](const DB& db) -> Result<std::int64_t> {
    std::int64_t removed = 0;
    for (;;) {
      auto [affected, error] = db.Exec(kRemoveOld, {static_cast<std::int64_t>(window.count())});
      if (error) return error;
      removed += affected;
      if (affected < kRemoveBatch) return removed;
    }
  });
}

QueueStore::Awaited<QueueDepth> QueueStore::Depth() const {
  return db_.Call([](const DB& db) -> Result<QueueDepth> {
    QueueDepth depth;
    std::int64_t micros = 0;
    if (Error error = db.QueryRow(kDepth, {}, {&depth.ready, &micros})) return error;
    depth.oldest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(micros));
    return depth;
  });
}

}  // namespace delivery
