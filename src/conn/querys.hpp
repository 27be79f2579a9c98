// The contacts database's one statement: the upsert of a message's sender.
#pragma once

#include <string>

namespace conn {

// Inserts or updates the contactos row of chat address b with name a and
// avatar file r (last_seen set to the server's now on update). Prints the
// local time, then the affected rows (1 new, 2 changed, 0 unchanged) with
// "<nil>". False when the statement could not be prepared or executed.
bool InsertContact(const std::string& a, const std::string& b, const std::string& r);

}  // namespace conn
