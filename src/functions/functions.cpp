// Tracking queries against the tracking database.
#include "functions/functions.hpp"

#include "platform/console/console.hpp"
#include "platform/mysql/error.hpp"

namespace functions {

using platform::console::Println;

namespace {

bool Failed(const platform::Error& error) {
  return error.Kind() == platform::mysql::Errc::kFailed;
}

}  // namespace

Lookup<Usuario> Tracking::GetUserData(const std::string& phone) const {
  Usuario user;
  const platform::Error error = db_.QueryRow(
      "select id,name,phone from tc_users where phone = ?", {phone},
      {&user.ID, &user.Name, &user.Phone});
  if (error) Println(error);
  if (Failed(error)) return error.Kind();
  return user;
}

Lookup<std::vector<Devices>> Tracking::GetDispositivos(long long user_id) const {
  std::vector<Devices> list;
  auto [rows, error] = db_.Query(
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
  if (Failed(error)) return error.Kind();
  if (Failed(iteration)) return iteration.Kind();
  return list;
}

Lookup<std::tuple<bool, std::string, std::string>> Tracking::GetPositions(long long position_id) const {
  // The trailing space (two spaces before the ID in the line) is kept:
  // operators' log readers match the line as it stands.
  Println("Este es el ID de la position ", position_id);
  Coordenadas position;
  const platform::Error error = db_.QueryRow(
      "select latitude ,longitude from tc_positions where id  = ?",
      {static_cast<std::int64_t>(position_id)}, {&position.Latt, &position.Lott});
  if (error) Println(error);
  Println("Latt ->", position.Latt);
  Println("Lott ->", position.Lott);
  if (Failed(error)) return error.Kind();
  return std::make_tuple(!error, position.Latt, position.Lott);
}

}  // namespace functions
