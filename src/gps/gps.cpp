// Tracking database start step.
#include "gps/gps.hpp"

#include "platform/console/console.hpp"
#include "platform/mysql/start.hpp"

namespace gps {

// Prints the start line before handing dsn to OpenAtStart, so it precedes anything that call
// prints.
platform::mysql::DB Open(const std::string& dsn) {
  platform::console::Println("Iniciando connexion a la base de datos ZEL");
  return platform::mysql::OpenAtStart(dsn);
}

}  // namespace gps
