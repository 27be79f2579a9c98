// The service's own contacts database: its process-wide handle and the
// start step that opens it.
#pragma once

#include "platform/error.hpp"
#include "platform/mysql.hpp"

namespace conn {

// Set once by Start, then shared by every request thread.
extern platform::mysql::DB DB;
extern platform::Error dberr;  // the error of opening DB, if any

// Start step: opens DB from the contacts connection string and verifies it
// with one connection attempt. Failures are printed, never fatal.
void Start();

}  // namespace conn
