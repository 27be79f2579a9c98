// The tracking platform's database (read-only): its process-wide handle and
// the start step that opens it.
#pragma once

#include "platform/error.hpp"
#include "platform/mysql.hpp"

namespace gps {

// Set once by Start, then shared by every request thread.
extern platform::mysql::DB DB2;
extern platform::Error dberr2;  // the error of opening DB2, if any

// Start step: opens DB2 from the tracking connection string and verifies it
// with one connection attempt. Failures are printed, never fatal.
void Start();

}  // namespace gps
