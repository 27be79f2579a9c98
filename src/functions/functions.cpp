// Tracking queries against the tracking database.
#include "functions/functions.hpp"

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

Lookup<Usuario> UserByPhone(const DB& db, const std::string& phone) {
  Usuario user;
  const platform::Error error = db.QueryRow(
      "select id,name,phone from tc_users where phone = ?", {phone},
      {&user.ID, &user.Name, &user.Phone});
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
    if (platform::Error scan_error = rows.Scan({&device.Name, &device.Uniqueid, &device.Lastupdate,
                                                &device.ID, &device.PositionId})) {
      Println(scan_error);
    }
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

// Not coroutines: each hands its arguments to the database's thread by
// value, so the caller's may go once the call is made.

Awaited<Lookup<Usuario>> Tracking::GetUserData(std::string phone) const {
  return db_.Call([phone = std::move(phone)](const DB& db) { return UserByPhone(db, phone); });
}

Awaited<Lookup<std::vector<Devices>>> Tracking::GetDispositivos(long long user_id) const {
  return db_.Call([user_id](const DB& db) { return DevicesOfUser(db, user_id); });
}

Awaited<Lookup<std::tuple<bool, std::string, std::string>>> Tracking::GetPositions(long long position_id) const {
  return db_.Call([position_id](const DB& db) { return PositionById(db, position_id); });
}

}  // namespace functions
