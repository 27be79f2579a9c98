// Tracking database start step.
#include "gps/gps.hpp"

#include "platform/console.hpp"

namespace gps {

platform::mysql::DB Open(const std::string& dsn) {
  platform::console::Println("Iniciando connexion a la base de datos ZEL");
  auto [db, error] = platform::mysql::DB::Open(dsn);
  if (error) {
    // Without a handle there is nothing to verify.
    platform::console::Println(error);
    return db;
  }
  if (platform::Error ping = db.Ping()) platform::console::Println(ping);
  return db;
}

}  // namespace gps
