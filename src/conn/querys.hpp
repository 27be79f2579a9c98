// The contact book: the contacts database's one statement, the upsert of a
// message's sender. A cheap class around the database's connection pool,
// built once in main and shared by the threads that run its upserts.
#pragma once

#include <string>
#include <utility>

#include "platform/mysql/db.hpp"

namespace conn {

// Error policy: nothing throws; a statement that cannot run is printed and
// reported as false (the message's other steps go on).
class ContactBook {
 public:
  // db: the contacts database's handle (an empty handle fails every call).
  explicit ContactBook(platform::mysql::DB db) : db_(std::move(db)) {}

  // Inserts or updates the contactos row of the chat address with the push
  // name and avatar file (last_seen set to the server's now on update).
  // Prints the local time, then the affected rows (1 new, 2 changed, 0
  // unchanged) with "<nil>". False when the statement could not be
  // prepared or executed.
  bool InsertContact(const std::string& name, const std::string& chat, const std::string& avatar) const;

 private:
  platform::mysql::DB db_;
};

}  // namespace conn
