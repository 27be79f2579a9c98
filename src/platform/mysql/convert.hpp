// Reading one column of a fetched row (binary protocol) into a field: an
// integer field or a text field. Pure functions over a plain record so that
// every conversion can be checked without a server.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace platform::mysql {

// One column value as the client library hands it over.
struct Cell {
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned decimals = 0;     // fractional-second digits of a date-time column
  bool is_unsigned = false;  // integer columns
  bool is_null = false;
  std::int64_t integer = 0;  // integer columns (the bits of a uint64 when unsigned)
  double real = 0;           // FLOAT (widened) and DOUBLE columns
  MYSQL_TIME time{};         // DATE, TIME, DATETIME and TIMESTAMP columns
  std::string bytes;         // everything else: text, DECIMAL, BLOB, BIT, JSON
};

// Integer columns give their value; anything else must read, as text, as a
// decimal integer within the 64-bit signed range. NULL fails.
Error ReadInt(const Cell& cell, std::int64_t& out);

// Text as stored; integers in decimal; DATETIME/TIMESTAMP as
// "YYYY-MM-DD HH:MM:SS" plus the column's fractional digits; FLOAT and
// DOUBLE as the shortest text that reads back as the same value. NULL fails.
Error ReadText(const Cell& cell, std::string& out);

// Whether a column of this type holds an integer (read into an int64).
bool IsInteger(enum_field_types type);

// "-12", "+7" or "42" within the 64-bit signed range, nothing else.
bool ParseDecimalInt(std::string_view text, std::int64_t& out);

}  // namespace platform::mysql
