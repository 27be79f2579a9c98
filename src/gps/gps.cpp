// Tracking database start step.
#include "gps/gps.hpp"

#include "platform/console.hpp"
#include "settings/settings.hpp"

namespace gps {

platform::mysql::DB DB2;
platform::Error dberr2;

void Start() {
  platform::console::Println("Iniciando connexion a la base de datos ZEL");
  std::tie(DB2, dberr2) = platform::mysql::DB::Open(settings::Get().trackingDSN);
  if (dberr2) {
    // Without a handle there is nothing to verify.
    platform::console::Println(dberr2);
    return;
  }
  if (platform::Error error = DB2.Ping()) platform::console::Println(error);
}

}  // namespace gps
