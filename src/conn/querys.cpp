// Contact upsert.
#include "conn/querys.hpp"

#include <ctime>
#include <cstdio>
#include <cstdlib>

#include "platform/console/console.hpp"

namespace conn {
namespace {

// A repeated key rewrites nombre and avatar but leaves telefono alone; last_seen is named only in
// the update half.
constexpr std::string_view kUpsert =
    "insert into contactos (nombre, telefono, avatar) values (?,?,?) ON DUPLICATE KEY UPDATE "
    "nombre = ? , avatar = ?, last_seen = now()";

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

platform::Result<std::int64_t> Upsert(const platform::mysql::DB& db, const std::string& name,
                                      const std::string& chat, const std::string& avatar) {
  auto [stmt, error] = db.Prepare(kUpsert);
  if (error) {
    platform::console::Println(error);
    return error;
  }
  platform::console::Println(LocalTimeText());
  // Bound by position: three values for the insert, then name and avatar again for the update.
  auto [affected, exec_error] = stmt.Exec({name, chat, avatar, name, avatar});
  if (exec_error) {
    // No count to report for a statement that did not run.
    platform::console::Println(exec_error);
    return exec_error;
  }
  platform::console::Println(affected, platform::Error());
  return affected;
}

}  // namespace

boost::asio::awaitable<platform::Result<std::int64_t>> ContactBook::InsertContact(std::string name, std::string chat,
                                                                                   std::string avatar) const {
  // This is not a coroutine, so its parameters are gone once it returns; the lambda takes the
  // strings over and Upsert's references stay valid while it runs.
  return db_.Call([name = std::move(name), chat = std::move(chat), avatar = std::move(avatar)](
                      const platform::mysql::DB& db) { return Upsert(db, name, chat, avatar); });
}

}  // namespace conn
