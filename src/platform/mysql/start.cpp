// The start step of a database handle.
#include "platform/mysql/start.hpp"

#include "platform/console/console.hpp"

namespace platform::mysql {

DB OpenAtStart(const std::string& dsn) {
  auto [db, error] = DB::Open(dsn);
  if (error) {
    // Without a handle there is nothing to verify.
    console::Println(error);
    return db;
  }
  if (Error ping = db.Ping()) console::Println(ping);
  return db;
}

}  // namespace platform::mysql
