// Statements on the deliveries table. Times are the database server's UTC
// clock, so that instances in other time zones (or with skewed clocks)
// agree on a record's age.
#include "delivery/deliveries_table.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "delivery/deliveries_schema.hpp"
#include "platform/mysql/error.hpp"

namespace delivery {
namespace {

using platform::Error;
using platform::Result;
using platform::mysql::Args;
using platform::mysql::DB;

constexpr std::string_view kProbe = "SELECT COUNT(*) FROM deliveries WHERE id = 0";
// kRecord's affected rows: 1 for a new row; 0 when the row was there (the
// update changes nothing). Unlike INSERT IGNORE it lets every other error
// through.
constexpr std::string_view kForget = "DELETE FROM deliveries WHERE chat = ? AND message_id = ?";
constexpr std::string_view kRemoveOld =
    "DELETE FROM deliveries WHERE received_at < UTC_TIMESTAMP() - INTERVAL ? SECOND LIMIT 5000";
constexpr std::int64_t kRemoveBatch = 5000;

// Several claims in one statement (never two of one key: see
// platform/mysql/batch_writer.hpp): the rows it returns are those it
// inserted, the others were there before. IGNORE here drops only
// repeats: the keys fit their columns (a batch with a longer one goes row
// by row), no column takes NULL, and received_at is the server's own
// clock; the server's other errors (a missing table, a lock conflict, a
// read-only server) come through as errors, as with kRecord. Should it
// ever drop or convert a row for another reason, the warnings show it:
// see ClaimMany.
constexpr std::string_view kRecordHead = "INSERT IGNORE INTO deliveries (chat, message_id, received_at) VALUES ";
constexpr std::string_view kRecordRow = "(?, ?, UTC_TIMESTAMP())";
constexpr std::string_view kRecordTail = " RETURNING chat, message_id";

Result<bool> ClaimOne(const DB& db, const std::string& chat, const std::string& id) {
  auto [affected, error] = db.Exec(DeliveriesTable::kRecord, {chat, id});
  // In place: an Error also converts to bool, explicitly.
  if (error) return Result<bool>(boost::system::in_place_error, error);
  return affected == 1;
}

template <class Key>
std::vector<Result<bool>> Failed(std::span<const Key> keys, const Error& error) {
  return std::vector<Result<bool>>(keys.size(), Result<bool>(boost::system::in_place_error, error));
}

// The keys IGNORE may take in: longer ones would be cut to the column's
// length and stored so, where kRecord refuses them.
bool FitsColumns(const std::string& chat, const std::string& id) {
  return chat.size() <= kDeliveryKeyMax && id.size() <= kDeliveryKeyMax;
}

template <class Key>
std::optional<std::vector<Result<bool>>> ClaimMany(const DB& db, std::span<const Key> keys) {
  if (!std::all_of(keys.begin(), keys.end(), [](const Key& key) { return FitsColumns(key.chat, key.id); })) {
    return std::nullopt;
  }
  Args args;
  args.reserve(2 * keys.size());
  for (const Key& key : keys) {
    args.emplace_back(key.chat);
    args.emplace_back(key.id);
  }
  auto [rows, error] = db.Query(platform::mysql::MultiRow(kRecordHead, kRecordRow, keys.size(), kRecordTail), args);
  // The server's error means the statement, and so its commit, did not
  // happen: each row is asked again alone. No answer (a connection lost
  // while the rows came back) means it may have: every claim fails, and
  // the guard runs the messages rather than take them for repeats.
  if (error) {
    if (platform::mysql::StatementRefused(error)) return std::nullopt;
    return Failed(keys, error);
  }
  std::vector<Result<bool>> answers(keys.size(), false);
  std::size_t returned = 0, inserted = 0;
  std::string chat, id;
  while (rows.Next()) {
    if (Error scanned = rows.Scan({&chat, &id})) return Failed(keys, scanned);
    ++returned;
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& key) { return key.chat == chat && key.id == id; });
    if (it != keys.end()) {
      answers[it - keys.begin()] = true;
      ++inserted;
    }
  }
  if (Error failed = rows.Err()) return Failed(keys, failed);
  // Each row returned is one of the keys, and there is one warning per row
  // IGNORE dropped as a repeat. Otherwise something was converted or
  // dropped for another reason: the rows not returned as inserted are
  // asked again one by one, with the statement that lets every error
  // through.
  if (returned != inserted || rows.Warnings() != keys.size() - inserted) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!answers[i].value()) answers[i] = ClaimOne(db, keys[i].chat, keys[i].id);
    }
  }
  return answers;
}

}  // namespace

DeliveriesTable::DeliveriesTable(const platform::mysql::Database& db)
    : db_(db),
      claims_(db, {
                      .key = [](const Key& key) { return platform::mysql::JoinKey({key.chat, key.id}); },
                      .bytes = [](const Key& key) { return key.chat.size() + key.id.size(); },
                      .one = [](const DB& db, const Key& key) { return ClaimOne(db, key.chat, key.id); },
                      .many = [](const DB& db, std::span<const Key> keys) { return ClaimMany(db, keys); },
                  }) {}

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
  return claims_.Write({std::move(chat), std::move(id)});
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
