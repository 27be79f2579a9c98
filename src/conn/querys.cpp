// Contact upsert, alone or several at once.
#include "conn/querys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/console/console.hpp"
#include "platform/mysql/error.hpp"

namespace conn {
namespace {

using platform::Error;
using platform::mysql::Args;
using platform::mysql::DB;
using platform::mysql::MultiRow;
using Contact = ContactBook::Contact;
using Upserted = ContactBook::Upserted;
using Upserts = std::optional<std::vector<Upserted>>;

// A repeated key rewrites nombre and avatar but leaves telefono alone; last_seen is named only in
// the update half.
constexpr std::string_view kUpsert =
    "insert into contactos (nombre, telefono, avatar) values (?,?,?) ON DUPLICATE KEY UPDATE "
    "nombre = ? , avatar = ?, last_seen = now()";

// Several upserts at once, in one READ COMMITTED transaction, each with the
// count kUpsert would give it (1 new, 2 changed, 0 unchanged), which a
// multi-row upsert does not report row by row:
//  1. the rows there now, locked until the commit: each is then changed
//     (2) unless it holds the same name and avatar and was last seen this
//     very second (0). READ COMMITTED: no gap locks on the rows not there,
//     which would make two such transactions deadlock on their inserts.
//  2. the rows not there, inserted (1 each) by a plain INSERT: one that
//     came meanwhile (another instance) is a duplicate-key error, and the
//     transaction goes back and the upserts run one by one.
//  3. the rows there, updated by a multi-row upsert whose count must be the
//     sum of theirs; if not (the clock turned to the next second between 1
//     and 3), back again, and one by one.
// The rows go in the order of their addresses, so that two transactions
// lock the rows they share in the same order.
constexpr std::string_view kLockHead =
    "SELECT telefono, nombre, avatar, last_seen = now() FROM contactos WHERE telefono IN (";
constexpr std::string_view kLockTail = ") FOR UPDATE";
constexpr std::string_view kInsertHead = "insert into contactos (nombre, telefono, avatar) values ";
constexpr std::string_view kUpdateTail =
    " ON DUPLICATE KEY UPDATE nombre = VALUES(nombre), avatar = VALUES(avatar), last_seen = now()";
constexpr std::string_view kRow = "(?,?,?)";

// Local time as RFC 3339 in whole seconds: 2023-05-01T12:34:56-04:00, or
// with "Z" when the offset is zero.
std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form, since upserts run on the database's threads and localtime would share one
  // buffer between them.
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is taken from offset itself, so the division works on a positive number: -16200
  // seconds gives 270 minutes, written "-04:30", and -1800 still gives "-00:30".
  const long minutes = std::labs(offset) / 60;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + text;
}

Upserted UpsertOne(const DB& db, const Contact& contact) {
  auto [stmt, error] = db.Prepare(kUpsert);
  if (error) return {{}, error};
  Upserted upserted{LocalTimeText(), 0};
  auto [affected, exec_error] =
      stmt.Exec({contact.name, contact.chat, contact.avatar, contact.name, contact.avatar});
  // No count to report for a statement that did not run.
  if (exec_error) {
    upserted.affected = exec_error;
  } else {
    upserted.affected = affected;
  }
  return upserted;
}

// The rows' values for a multi-row insert, in the given order.
Args RowArgs(std::span<const Contact> contacts, const std::vector<std::size_t>& order) {
  Args args;
  args.reserve(3 * order.size());
  for (std::size_t i : order) {
    args.emplace_back(contacts[i].name);
    args.emplace_back(contacts[i].chat);
    args.emplace_back(contacts[i].avatar);
  }
  return args;
}

Upserts UpsertMany(const DB& db, std::span<const Contact> contacts) {
  const std::size_t count = contacts.size();
  // Not a structured binding: the lambda below refers to the transaction.
  auto begin = db.Begin(platform::mysql::Isolation::kReadCommitted);
  platform::mysql::Tx tx = std::move(begin.first);
  const Error begun = begin.second;
  if (begun) {
    if (platform::mysql::StatementRefused(begun)) return std::nullopt;
    return std::vector<Upserted>(count, Upserted{{}, begun});
  }
  const std::string time = LocalTimeText();
  // A statement the server refused left nothing behind once the
  // transaction has gone back: one by one then. Without an answer, each
  // upsert gets the failure, as each alone would have.
  const auto failed = [&](const Error& error) -> Upserts {
    tx.Rollback();
    if (platform::mysql::StatementRefused(error)) return std::nullopt;
    return std::vector<Upserted>(count, Upserted{time, error});
  };

  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return contacts[a].chat < contacts[b].chat; });
  Args addresses;
  addresses.reserve(count);
  for (std::size_t i : order) addresses.emplace_back(contacts[i].chat);

  std::vector<std::int64_t> counts(count, 1);
  {
    auto [rows, error] = tx.Query(MultiRow(kLockHead, "?", count, kLockTail), addresses);
    if (error) return failed(error);
    std::string address, name, avatar;
    std::int64_t seen_now = 0;
    while (rows.Next()) {
      if (Error scanned = rows.Scan({&address, &name, &avatar, &seen_now})) return failed(scanned);
      const auto it = std::find_if(contacts.begin(), contacts.end(),
                                   [&](const Contact& contact) { return contact.chat == address; });
      // A row the server takes for one of these without its bytes (trailing
      // spaces, a case-blind collation): one by one, as the server matches.
      if (it == contacts.end()) {
        tx.Rollback();
        return std::nullopt;
      }
      counts[it - contacts.begin()] = name == it->name && avatar == it->avatar && seen_now == 1 ? 0 : 2;
    }
    if (Error error = rows.Err()) return failed(error);
  }

  std::vector<std::size_t> fresh, known;
  std::int64_t changes = 0;
  for (std::size_t i : order) {
    if (counts[i] == 1) {
      fresh.push_back(i);
    } else {
      known.push_back(i);
      changes += counts[i];
    }
  }
  if (!fresh.empty()) {
    auto [inserted, error] = tx.Exec(MultiRow(kInsertHead, kRow, fresh.size()), RowArgs(contacts, fresh));
    if (error) return failed(error);
    if (inserted != static_cast<std::int64_t>(fresh.size())) {
      tx.Rollback();
      return std::nullopt;
    }
  }
  if (!known.empty()) {
    auto [updated, error] = tx.Exec(MultiRow(kInsertHead, kRow, known.size(), kUpdateTail), RowArgs(contacts, known));
    if (error) return failed(error);
    if (updated != changes) {
      tx.Rollback();
      return std::nullopt;
    }
  }
  if (Error error = tx.Commit()) {
    // Refused: the server rolled it back. Otherwise nobody knows whether it
    // holds: each upsert reports the failure.
    if (platform::mysql::StatementRefused(error)) return std::nullopt;
    return std::vector<Upserted>(count, Upserted{time, error});
  }
  std::vector<Upserted> upserted;
  upserted.reserve(count);
  for (std::int64_t n : counts) upserted.push_back({time, n});
  return upserted;
}

// Prints what the upsert printed before batches: its time, then its count
// with "<nil>" or its error.
boost::asio::awaitable<platform::Result<std::int64_t>> Printed(boost::asio::awaitable<Upserted> upsert) {
  Upserted upserted = co_await std::move(upsert);
  if (!upserted.time.empty()) platform::console::Println(upserted.time);
  if (upserted.affected) {
    platform::console::Println(*upserted.affected, Error());
  } else {
    platform::console::Println(upserted.affected.error());
  }
  co_return std::move(upserted.affected);
}

}  // namespace

ContactBook::ContactBook(const platform::mysql::Database& db)
    : upserts_(db, {
                       .key = [](const Contact& contact) { return contact.chat; },
                       .bytes = [](const Contact& contact) {
                         return contact.name.size() + contact.chat.size() + contact.avatar.size();
                       },
                       .one = UpsertOne,
                       .many = UpsertMany,
                   }) {}

boost::asio::awaitable<platform::Result<std::int64_t>> ContactBook::InsertContact(std::string name, std::string chat,
                                                                                   std::string avatar) const {
  return Printed(upserts_.Write({std::move(name), std::move(chat), std::move(avatar)}));
}

}  // namespace conn
