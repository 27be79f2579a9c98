// Contacts database start step.
#include "conn/conn.hpp"

#include "platform/console/console.hpp"
#include "platform/mysql/start.hpp"

namespace conn {

platform::mysql::DB Open(const std::string& dsn) {
  platform::console::Println("Iniciando connexion a la base de datos");
  // The line above is printed before the attempt, so it appears even when the connection then
  // fails.
  return platform::mysql::OpenAtStart(dsn);
}

}  // namespace conn
