// The start step of a database handle, shared by the service's databases:
// open from the connection string, verify with one connection attempt,
// print what failed and go on.
#pragma once

#include <string>

#include "platform/mysql/db.hpp"

namespace platform::mysql {

// Failures are printed, never fatal: a malformed string gives a handle whose
// every call fails, an unreachable database is connected to as soon as it
// is back.
DB OpenAtStart(const std::string& dsn);

}  // namespace platform::mysql
