// Statements on the deliveries table. Times are the database server's UTC
// clock, so that instances in other time zones (or with skewed clocks)
// agree on a record's age.
#include "conn/deliveries.hpp"

#include <string>

#include "conn/deliveries_schema.hpp"

namespace conn {
namespace {

using platform::Error;

constexpr std::string_view kProbe = "SELECT COUNT(*) FROM deliveries WHERE id = 0";
// Affected rows: 1 for a new row; 0 when the row was there (the update
// changes nothing). Unlike INSERT IGNORE it lets every other error through.
constexpr std::string_view kClaim =
    "INSERT INTO deliveries (chat, message_id, received_at) VALUES (?, ?, UTC_TIMESTAMP()) "
    "ON DUPLICATE KEY UPDATE id = id";
constexpr std::string_view kForget = "DELETE FROM deliveries WHERE chat = ? AND message_id = ?";
constexpr std::string_view kRemoveOld =
    "DELETE FROM deliveries WHERE received_at < UTC_TIMESTAMP() - INTERVAL ? SECOND LIMIT 5000";
constexpr std::int64_t kRemoveBatch = 5000;

std::pair<std::int64_t, Error> Run(const platform::mysql::DB& db, std::string_view statement,
                                   const platform::mysql::Args& args) {
  auto [stmt, error] = db.Prepare(statement);
  if (error) return {0, error};
  return stmt.Exec(args);
}

}  // namespace

Error CreateDeliveries(const platform::mysql::DB& db) {
  Error created = Run(db, kDeliveriesSchema, {}).second;
  if (!created) return created;
  std::int64_t count = 0;
  if (!db.QueryRow(kProbe, {}, {&count})) return Error();
  return created;
}

std::pair<bool, Error> ClaimDelivery(const platform::mysql::DB& db, std::string_view chat, std::string_view id) {
  auto [affected, error] = Run(db, kClaim, {std::string(chat), std::string(id)});
  return {!error && affected == 1, error};
}

Error ForgetDelivery(const platform::mysql::DB& db, std::string_view chat, std::string_view id) {
  return Run(db, kForget, {std::string(chat), std::string(id)}).second;
}

std::pair<std::int64_t, Error> RemoveDeliveriesOlderThan(const platform::mysql::DB& db,
                                                          std::chrono::seconds window) {
  std::int64_t removed = 0;
  for (;;) {
    auto [affected, error] = Run(db, kRemoveOld, {static_cast<std::int64_t>(window.count())});
    if (error) return {removed, error};
    removed += affected;
    if (affected < kRemoveBatch) return {removed, Error()};
  }
}

}  // namespace conn
