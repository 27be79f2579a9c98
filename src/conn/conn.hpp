// The service's own contacts database: the start step that opens its
// handle. main hands the handle to the contact book and the redelivery guard.
#pragma once

#include <string>

#include "platform/mysql/db.hpp"

namespace conn {

// Start step: opens the contacts database from its connection string and
// verifies it with one connection attempt. Failures are printed, never
// fatal: a malformed string gives a handle whose every call fails, an
// unreachable database is connected to as soon as it is back.
platform::mysql::DB Open(const std::string& dsn);

}  // namespace conn
