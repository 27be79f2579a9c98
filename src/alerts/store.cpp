// Statements on the alerts' tables. Times written are the database
// server's UTC clock.
#include "alerts/store.hpp"

#include <cstdlib>
#include <utility>

#include "alerts/alerts_schema.hpp"
#include "platform/mysql/error.hpp"

namespace alerts {

namespace {

using platform::Error;
using platform::Result;
using platform::mysql::DB;

// Affected rows: 1 for a new row, 0 when the event was there (the update
// changes nothing); unlike INSERT IGNORE it lets every other error through.
constexpr std::string_view kTake =
    "INSERT INTO alert_events (event_id, device_id, type, payload, received_at) "
    "VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE event_id = event_id";
// Both sides of the time comparison come from the database's UTC clock, so a skewed clock on the
// service's host does not move the window. Oldest events come first.
constexpr std::string_view kPending =
    "SELECT event_id, device_id, payload FROM alert_events WHERE fanned_out = 0 "
    "AND received_at > UTC_TIMESTAMP() - INTERVAL ? SECOND ORDER BY received_at, event_id";
constexpr std::string_view kFannedOut = "UPDATE alert_events SET fanned_out = 1 WHERE event_id = ?";
constexpr std::string_view kIsMuted = "SELECT COUNT(*) FROM alert_mutes WHERE phone = ?";
// FOR UPDATE locks the row it finds until the transaction ends. Another decision on the same
// device, type and recipient waits, then reads what this one wrote, instead of both judging by the
// old row.
constexpr std::string_view kLastTold =
    "SELECT event_id, told_ms FROM alert_last_told WHERE device_id = ? AND type = ? AND recipient = ? FOR UPDATE";
constexpr std::string_view kTell =
    "INSERT INTO alert_last_told (device_id, type, recipient, event_id, told_ms) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE event_id = VALUES(event_id), told_ms = VALUES(told_ms)";
// Muting an already muted phone changes nothing, so muted_at keeps the time of the first mute.
constexpr std::string_view kMute =
    "INSERT INTO alert_mutes (phone, muted_at) VALUES (?, UTC_TIMESTAMP()) ON DUPLICATE KEY UPDATE phone = phone";
constexpr std::string_view kUnmute = "DELETE FROM alert_mutes WHERE phone = ?";
constexpr std::string_view kLinkedPhones =
    "SELECT u.phone FROM tc_user_device ud JOIN tc_users u ON u.id = ud.userid "
    "WHERE ud.deviceid = ? AND u.phone IS NOT NULL AND u.phone <> '' ORDER BY u.id";

// The schema file's statements, one after another (its comments hold no
// semicolon).
std::vector<std::string_view> Statements(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> statements;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view statement = text.substr(0, end);
    // Drops pieces that hold no statement, such as the line break after the last semicolon. The
    // match is case-sensitive: a statement must spell CREATE in capitals to be run.
    if (statement.find("CREATE") != std::string_view::npos) statements.push_back(statement);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return statements;
}

// Verdicts match r.phones by index: each phone adds exactly one. They are returned after the
// commit succeeds, so a caller does not act on a kSend whose last-told row was not stored.
Result<std::vector<Verdict>> DecideOn(const DB& db, const Recipients& r, std::chrono::milliseconds interval) {
  auto [tx, begun] = db.Begin();
  if (begun) return begun;
  std::vector<Verdict> verdicts;
  const std::int64_t time = r.time.time_since_epoch().count();
  for (const std::string& phone : r.phones) {
    std::int64_t muted = 0;
    if (Error e = tx.QueryRow(kIsMuted, {phone}, {&muted})) return e;
    if (muted > 0) {
      // A muted phone's last-told row is left alone, so events that came during the mute do not
      // suppress those after ALERTAS SI.
      verdicts.push_back(Verdict::kMuted);
      continue;
    }
    std::int64_t told_event = 0;
    std::int64_t told_ms = 0;
    const Error last = tx.QueryRow(kLastTold, {r.device_id, r.type, phone}, {&told_event, &told_ms});
    // No row means this device and type were never told to this phone, which leads to a send;
    // another error ends the whole decision.
    if (last && last.Kind() != platform::mysql::Errc::kNoRows) return last;
    // The distance is absolute because events can arrive out of order. With an interval of 300000
    // ms and a last one told at 14:03:11, an event of 14:08:10 (299000 ms) is suppressed and one
    // of 14:08:11 (300000 ms) is sent. An interval of 0 suppresses nothing. The event's own id is
    // exempt, so deciding it again after a crash still says send.
    if (!last && told_event != r.event_id && std::llabs(time - told_ms) < interval.count()) {
      verdicts.push_back(Verdict::kSuppressed);
      continue;
    }
    // Written for sends alone, with the event's time and not the clock's. The interval thus counts
    // from the last alert told: after one at minute 0, minute 4 is suppressed and minute 6 is
    // sent.
    if (Error e = tx.Exec(kTell, {r.device_id, r.type, phone, r.event_id, time}).second) return e;
    verdicts.push_back(Verdict::kSend);
  }
  if (Error e = tx.Commit()) return e;
  return verdicts;
}

// The answer of a call made within a time; past it, an error.
Awaited<Taken> AnsweredWithin(boost::asio::awaitable<std::optional<Result<Taken>>> pending) {
  std::optional<Result<Taken>> answer = co_await std::move(pending);
  // An empty optional means that time ran out, which says nothing about whether the statement took
  // effect.
  if (!answer) co_return Error("the contacts database did not answer in time");
  co_return std::move(*answer);
}

}  // namespace

// Not coroutines: each hands its arguments to the database's thread by
// value.

Awaited<void> AlertStore::Create() const {
  return db_.Call([](const DB& db) -> Result<void> {
    // Stops at the first error. Tables created before it remain, since MySQL commits each CREATE
    // TABLE by itself; a later call goes through the whole list again.
    for (std::string_view statement : Statements(kAlertsSchema)) {
      auto [stmt, error] = db.Prepare(statement);
      if (error) return error;
      if (Error e = stmt.Exec({}).second) return e;
    }
    return {};
  });
}

Awaited<Taken> AlertStore::Take(std::int64_t event_id, std::int64_t device_id, std::string type, std::string payload,
                                std::chrono::milliseconds most) const {
  // The lambda owns the type and payload, because the statement can still be running after the
  // caller was given its timeout.
  auto within = db_.CallWithin(
      most, [event_id, device_id, type = std::move(type), payload = std::move(payload)](const DB& db) -> Result<Taken> {
        auto [stmt, error] = db.Prepare(kTake);
        if (error) return error;
        auto [affected, exec_error] = stmt.Exec({event_id, device_id, type, payload});
        if (exec_error) return exec_error;
        return affected == 1 ? Taken::kStored : Taken::kRepeat;
      });
  return AnsweredWithin(std::move(within));
}

Awaited<std::vector<PendingEvent>> AlertStore::Pending(std::chrono::seconds window) const {
  return db_.Call([window](const DB& db) -> Result<std::vector<PendingEvent>> {
    auto [rows, error] = db.Query(kPending, {static_cast<std::int64_t>(window.count())});
    if (error) return error;
    std::vector<PendingEvent> pending;
    while (rows.Next()) {
      PendingEvent event;
      if (rows.Scan({&event.event_id, &event.device_id, &event.payload})) continue;
      pending.push_back(std::move(event));
    }
    // The loop also ends when reading breaks off; without this check a list cut short would pass
    // for a complete one.
    if (Error e = rows.Err()) return e;
    return pending;
  });
}

// Setting the flag again is harmless, so an event whose alerts were queued twice can be marked
// twice.
Awaited<void> AlertStore::MarkFannedOut(std::int64_t event_id) const {
  return db_.Call([event_id](const DB& db) {
    auto [stmt, error] = db.Prepare(kFannedOut);
    if (error) return platform::ResultOf(error);
    return platform::ResultOf(stmt.Exec({event_id}).second);
  });
}

Awaited<std::vector<Verdict>> AlertStore::Decide(Recipients recipients, std::chrono::milliseconds interval) const {
  return db_.Call([recipients = std::move(recipients), interval](const DB& db) {
    return DecideOn(db, recipients, interval);
  });
}

Awaited<void> AlertStore::SetMuted(std::string phone, bool muted) const {
  return db_.Call([phone = std::move(phone), muted](const DB& db) {
    // Both statements can be repeated: unmuting a phone that was not muted deletes no row and
    // still succeeds.
    auto [stmt, error] = db.Prepare(muted ? kMute : kUnmute);
    if (error) return platform::ResultOf(error);
    return platform::ResultOf(stmt.Exec({phone}).second);
  });
}

// Stands outside AlertStore because it reads the tracking server's own tables, through the handle
// it is given, and not the contacts database the store holds.
Awaited<std::vector<std::string>> LinkedPhones(const platform::mysql::Database& db, std::int64_t device_id) {
  return db.Call([device_id](const DB& handle) -> Result<std::vector<std::string>> {
    auto [rows, error] = handle.Query(kLinkedPhones, {device_id});
    if (error) return error;
    std::vector<std::string> phones;
    while (rows.Next()) {
      std::string phone;
      if (rows.Scan({&phone})) continue;
      phones.push_back(std::move(phone));
    }
    if (Error e = rows.Err()) return e;
    return phones;
  });
}

}  // namespace alerts
