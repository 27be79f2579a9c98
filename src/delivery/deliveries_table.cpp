// Statements on the deliveries table. Times are the database server's UTC
// clock, so that instances in other time zones (or with skewed clocks)
// agree on a record's age.
#include "delivery/deliveries_table.hpp"

#include <utility>

#include "delivery/deliveries_schema.hpp"

namespace delivery {
namespace {

using platform::Error;
using platform::Result;
using platform::mysql::DB;

constexpr std::string_view kProbe = "SELECT COUNT(*) FROM deliveries WHERE id = 0";
// kRecord's affected rows: 1 for a new row; 0 when the row was there (the
// update changes nothing). Unlike INSERT IGNORE it lets every other error
// through.
constexpr std::string_view kForget = "DELETE FROM deliveries WHERE chat = ? AND message_id = ?";
constexpr std::string_view kRemoveOld =
    "DELETE FROM deliveries WHERE received_at < UTC_TIMESTAMP() - INTERVAL ? SECOND LIMIT 5000";
constexpr std::int64_t kRemoveBatch = 5000;

}  // namespace

Error DeliveriesTable::CreateOn(const DB& db) {
  Error created = db.Exec(kDeliveriesSchema, {}).second;
  if (!created) return created;
  std::int64_t count = 0;
  if (!db.QueryRow(kProbe, {}, {&count})) return Error();
  return created;
}

// Not coroutines: each hands its arguments to the database's thread by
// value.

Awaited<void> DeliveriesTable::Create() const {
  return db_.Call([](const DB& db) { return platform::ResultOf(CreateOn(db)); });
}

Awaited<bool> DeliveriesTable::Claim(std::string chat, std::string id) const {
  return db_.Call([chat = std::move(chat), id = std::move(id)](const DB& db) -> Result<bool> {
    auto [affected, error] = db.Exec(kRecord, {chat, id});
    // In place: an Error also converts to bool, explicitly.
    if (error) return Result<bool>(boost::system::in_place_error, error);
    return affected == 1;
  });
}

Awaited<void> DeliveriesTable::Forget(std::string chat, std::string id) const {
  return db_.Call([chat = std::move(chat), id = std::move(id)](const DB& db) {
    return platform::ResultOf(db.Exec(kForget, {chat, id}).second);
  });
}

Awaited<std::int64_t> DeliveriesTable::RemoveOlderThan(std::chrono::seconds window) const {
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

}  // namespace delivery
