// The engine commands' statements.
#include "engine/stores.hpp"

#include <charconv>
#include <utility>

#include "engine/engine_commands_schema.hpp"
#include "engine/engine_pending_schema.hpp"
#include "platform/mysql/error.hpp"

namespace engine {
namespace {

using platform::Error;
using platform::Result;
using platform::mysql::DB;
using platform::mysql::Errc;

// The device's name and its last position (tc_devices.positionid): whether
// there is one, its speed in knots (as text: the column is a FLOAT) and its
// age in seconds by the database's clock. UNIX_TIMESTAMP reads a TIMESTAMP
// column in UTC whatever the session's time zone.
constexpr std::string_view kOwned =
    "SELECT d.name, p.id IS NOT NULL, COALESCE(CAST(p.speed AS CHAR), '0'), "
    "COALESCE(UNIX_TIMESTAMP() - UNIX_TIMESTAMP(p.fixtime), 0) "
    "FROM tc_user_device ud JOIN tc_devices d ON d.id = ud.deviceid "
    "LEFT JOIN tc_positions p ON p.id = d.positionid "
    "WHERE ud.userid = ? AND ud.deviceid = ? LIMIT 1";

constexpr std::string_view kPut =
    "INSERT INTO engine_pending (chat, phone, user_id, device_id, device_name, command, asked_at, expires_at) "
    "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) + INTERVAL ? SECOND) "
    "ON DUPLICATE KEY UPDATE phone = VALUES(phone), user_id = VALUES(user_id), device_id = VALUES(device_id), "
    "device_name = VALUES(device_name), command = VALUES(command), asked_at = VALUES(asked_at), "
    "expires_at = VALUES(expires_at)";
constexpr std::string_view kLock =
    "SELECT phone, user_id, device_id, device_name, command, expires_at > UTC_TIMESTAMP(3) "
    "FROM engine_pending WHERE chat = ? FOR UPDATE";
constexpr std::string_view kRemove = "DELETE FROM engine_pending WHERE chat = ?";
constexpr std::string_view kPendingProbe = "SELECT COUNT(*) FROM engine_pending WHERE chat = ''";

constexpr std::string_view kRecord =
    "INSERT INTO engine_commands (decided_at, chat, phone, user_id, device_id, command, outcome, http_status) "
    "VALUES (UTC_TIMESTAMP(3), ?, ?, NULLIF(?, -1), ?, ?, ?, NULLIF(?, -1))";
constexpr std::string_view kRecent =
    "SELECT COUNT(*) FROM engine_commands WHERE chat = ? AND decided_at > UTC_TIMESTAMP(3) - INTERVAL 1 HOUR "
    "AND outcome IN ('asked', 'refused_not_owner', 'refused_moving')";
constexpr std::string_view kAuditProbe = "SELECT COUNT(*) FROM engine_commands WHERE id = 0";

Error CreateTable(const DB& db, std::string_view schema, std::string_view probe) {
  auto [stmt, error] = db.Prepare(schema);
  if (!error) error = stmt.Exec({}).second;
  if (!error) return error;
  // No CREATE right: fine when the table is there.
  std::int64_t count = 0;
  if (!db.QueryRow(probe, {}, {&count})) return Error();
  return error;
}

// The statement layer binds texts and integers only: a missing user ID or
// status goes as -1 (neither is ever negative), which kRecord's NULLIF
// turns into NULL (AuditStore::Record).
std::int64_t OrNull(const std::optional<std::int64_t>& value) { return value.value_or(-1); }

}  // namespace

// Not coroutines: each hands its arguments to the database's thread by
// value.

Awaited<std::optional<OwnedDevice>> DeviceFacts::Owned(std::int64_t user_id, std::int64_t device_id) const {
  return db_.Call([user_id, device_id](const DB& db) -> Result<std::optional<OwnedDevice>> {
    OwnedDevice device;
    std::int64_t has_position = 0;
    std::string speed;
    std::int64_t age = 0;
    const Error error = db.QueryRow(kOwned, {user_id, device_id}, {&device.name, &has_position, &speed, &age});
    if (error.Kind() == Errc::kNoRows) return std::optional<OwnedDevice>();
    if (error) return error;
    if (has_position != 0) {
      double knots = 0;
      std::from_chars(speed.data(), speed.data() + speed.size(), knots);
      device.position = LastPosition{.speed_knots = knots, .age_seconds = age};
    }
    return std::optional<OwnedDevice>(std::move(device));
  });
}

Awaited<void> PendingStore::Create() const {
  return db_.Call([](const DB& db) { return platform::ResultOf(CreateTable(db, kEnginePendingSchema, kPendingProbe)); });
}

Awaited<void> PendingStore::Put(Pending pending, std::chrono::seconds window) const {
  return db_.Call([pending = std::move(pending), window](const DB& db) {
    auto [stmt, error] = db.Prepare(kPut);
    if (error) return platform::ResultOf(error);
    return platform::ResultOf(stmt.Exec({pending.chat, pending.phone, pending.user_id, pending.device_id, pending.device_name,
                           std::string(ApiName(pending.type)), static_cast<std::int64_t>(window.count())})
                    .second);
  });
}

Awaited<Claim> PendingStore::Take(std::string chat) const {
  return db_.Call([chat = std::move(chat)](const DB& db) -> Result<Claim> {
    auto [tx, begin_error] = db.Begin();
    if (begin_error) return begin_error;
    Claim claim;
    claim.pending.chat = chat;
    std::string command;
    std::int64_t live = 0;
    const Error error = tx.QueryRow(kLock, {chat},
                                    {&claim.pending.phone, &claim.pending.user_id, &claim.pending.device_id,
                                     &claim.pending.device_name, &command, &live});
    if (error.Kind() == Errc::kNoRows) return Claim{};
    if (error) return error;
    if (Error removed = tx.Exec(kRemove, {chat}).second) return removed;
    if (Error committed = tx.Commit()) return committed;
    const auto type = TypeNamed(command);
    // A row of a command this service does not know (written by hand) is
    // taken away and treated as nothing to confirm.
    if (!type) return Claim{};
    claim.pending.type = *type;
    claim.kind = live != 0 ? Claim::kLive : Claim::kExpired;
    return claim;
  });
}

Awaited<void> AuditStore::Create() const {
  return db_.Call([](const DB& db) { return platform::ResultOf(CreateTable(db, kEngineCommandsSchema, kAuditProbe)); });
}

Awaited<void> AuditStore::Record(AuditRow row) const {
  return db_.Call([row = std::move(row)](const DB& db) {
    auto [stmt, error] = db.Prepare(kRecord);
    if (error) return platform::ResultOf(error);
    const std::int64_t status = row.http_status.value_or(-1);
    return platform::ResultOf(stmt.Exec({row.chat, row.phone, OrNull(row.user_id), row.device_id, std::string(ApiName(row.type)),
                           std::string(OutcomeName(row.outcome)), status})
                    .second);
  });
}

Awaited<std::int64_t> AuditStore::RecentRequests(std::string chat) const {
  return db_.Call([chat = std::move(chat)](const DB& db) -> Result<std::int64_t> {
    std::int64_t count = 0;
    if (Error error = db.QueryRow(kRecent, {chat}, {&count})) return error;
    return count;
  });
}

}  // namespace engine
