// Tracking queries against the tracking database.
#include "functions/functions.hpp"

#include <optional>

#include "functions/phone.hpp"
#include "platform/console/console.hpp"
#include "platform/mysql/error.hpp"

namespace functions {

using platform::console::Println;

namespace {

using platform::mysql::DB;

bool Failed(const platform::Error& error) {
  return error.Kind() == platform::mysql::Errc::kFailed;
}

// The lookups themselves, blocking, on a thread of the database's.

// Every user's phone digits, lowest ids first, up to the index's bound.
Lookup<std::vector<PhoneIndex::Entry>> ReadPhones(const DB& db) {
  auto [rows, error] = db.Query("select id, phone from tc_users where phone is not null order by id limit ?",
                                {static_cast<std::int64_t>(kMostIndexed + 1)});
  if (error) {
    Println(error);
    return error;
  }
  std::vector<PhoneIndex::Entry> entries;
  while (rows.Next()) {
    std::int64_t id = 0;
    std::string phone;
    if (rows.Scan({&id, &phone})) continue;
    if (std::string digits = PhoneDigits(phone); !digits.empty()) entries.emplace_back(std::move(digits), id);
  }
  if (platform::Error iteration = rows.Err()) {
    Println(iteration);
    return iteration;
  }
  if (entries.size() > kMostIndexed) {
    entries.resize(kMostIndexed);
    Println("Phone index: tc_users holds more than", kMostIndexed,
            "users with a phone; those beyond are recognised by their phone as stored only");
  }
  return entries;
}

// The user whose phone has the digits of phone; nullopt when none has.
Lookup<std::optional<Usuario>> UserByDigits(const DB& db, PhoneIndex& phones, const std::string& phone) {
  const std::string digits = PhoneDigits(phone);
  if (digits.empty()) return std::nullopt;
  auto ids = phones.Ids(digits);
  if (!ids) return ids.error();
  if (ids->size() > 1) Println("Phone", phone, "is the phone of users", *ids, "by its digits; the lowest id is taken");
  for (const std::int64_t id : *ids) {
    Usuario user;
    const platform::Error error =
        db.QueryRow("select id,name,phone from tc_users where id = ?", {id}, {&user.ID, &user.Name, &user.Phone});
    if (Failed(error)) {
      Println(error);
      return error;
    }
    // Gone, or another phone now, since the index was read.
    if (error.Kind() == platform::mysql::Errc::kNoRows) continue;
    if (!error && PhoneDigits(user.Phone) != digits) continue;
    Println("Phone", phone, "found by its digits: user", user.ID);
    // A row that cannot be read whole is taken as read, as the lookup of
    // the phone as stored takes it (a NULL name: not registered).
    if (error) Println(error);
    return user;
  }
  return std::nullopt;
}

Lookup<Usuario> UserByPhone(const DB& db, PhoneIndex& phones, const std::string& phone) {
  Usuario user;
  const platform::Error error = db.QueryRow(
      "select id,name,phone from tc_users where phone = ?", {phone},
      {&user.ID, &user.Name, &user.Phone});
  if (error.Kind() == platform::mysql::Errc::kNoRows) {
    auto found = UserByDigits(db, phones, phone);
    if (!found) return found.error();
    if (*found) return **found;
  }
  if (error) Println(error);
  if (Failed(error)) return error;
  return user;
}

Lookup<std::vector<Devices>> DevicesOfUser(const DB& db, long long user_id) {
  std::vector<Devices> list;
  auto [rows, error] = db.Query(
      "select name,uniqueid,lastupdate,id,positionid from tc_devices where id IN  (select "
      "deviceid from tc_user_device where userid =  ?)",
      {static_cast<std::int64_t>(user_id)});
  if (error) Println(error);
  while (rows.Next()) {
    Devices device;
    // uniqueid is read as the text it is; a NULL lastupdate (a device that
    // never reported) as an empty text. Any other column that cannot be
    // read (a NULL id) ends the row's reading there.
    std::optional<std::string> lastupdate;
    const platform::Error scan_error =
        rows.Scan({&device.Name, &device.Uniqueid, &lastupdate, &device.ID, &device.PositionId});
    device.Lastupdate = lastupdate.value_or("");
    if (scan_error) Println(scan_error);
    list.push_back(device);
  }
  const platform::Error iteration = rows.Err();
  if (iteration) Println(iteration);
  // Kept as they stand, the double space and the misspelt "Lentgh" too:
  // operators' log readers search for these two lines by their text.
  Println("Slice  ->", list);
  Println("Lentgh ->", list.size());
  for (const Devices& device : list) Println(device);
  rows.Close();
  // A list cut short by a failure is no answer either.
  if (Failed(error)) return error;
  if (Failed(iteration)) return iteration;
  return list;
}

Lookup<std::tuple<bool, std::string, std::string>> PositionById(const DB& db, long long position_id) {
  // The trailing space (two spaces before the ID in the line) is kept:
  // operators' log readers match the line as it stands.
  Println("Este es el ID de la position ", position_id);
  Coordenadas position;
  const platform::Error error = db.QueryRow(
      "select latitude ,longitude from tc_positions where id  = ?",
      {static_cast<std::int64_t>(position_id)}, {&position.Latt, &position.Lott});
  if (error) Println(error);
  Println("Latt ->", position.Latt);
  Println("Lott ->", position.Lott);
  if (Failed(error)) return error;
  return std::make_tuple(!error, position.Latt, position.Lott);
}

}  // namespace

Tracking::Tracking(const platform::mysql::Database& db)
    : db_(db), phones_(std::make_shared<PhoneIndex>([&db] { return ReadPhones(db.Handle()); })) {}

// Not coroutines: each hands its arguments to the database's thread by
// value, so the caller's may go once the call is made.

Awaited<Lookup<Usuario>> Tracking::GetUserData(std::string phone) const {
  return db_.Call([phone = std::move(phone), phones = phones_](const DB& db) { return UserByPhone(db, *phones, phone); });
}

Awaited<Lookup<std::vector<Devices>>> Tracking::GetDispositivos(long long user_id) const {
  return db_.Call([user_id](const DB& db) { return DevicesOfUser(db, user_id); });
}

Awaited<Lookup<std::tuple<bool, std::string, std::string>>> Tracking::GetPositions(long long position_id) const {
  return db_.Call([position_id](const DB& db) { return PositionById(db, position_id); });
}

}  // namespace functions
