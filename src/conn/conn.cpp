// Contacts database start step.
#include "conn/conn.hpp"

#include "platform/console.hpp"
#include "settings/settings.hpp"

namespace conn {

platform::mysql::DB DB;
platform::Error dberr;

void Start() {
  platform::console::Println("Iniciando connexion a la base de datos");
  std::tie(DB, dberr) = platform::mysql::DB::Open(settings::Get().contactsDSN);
  if (dberr) {
    // Without a handle there is nothing to verify.
    platform::console::Println(dberr);
    return;
  }
  if (platform::Error error = DB.Ping()) platform::console::Println(error);
}

}  // namespace conn
