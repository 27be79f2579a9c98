// Column conversions for rows read in the binary protocol.
#include "platform/mysql/convert.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "platform/console/console.hpp"

namespace platform::mysql {

// Turns one fetched column value into text or a 64-bit signed integer. The column type decides
// which member of the Cell is read: integer, real, time or, for other types, bytes. ReadText
// covers every type, while ReadInt takes integer columns directly and sends the rest through
// ReadText and ParseDecimalInt. Both refuse NULL, and on an error the caller's target keeps its
// value.
bool IsInteger(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

namespace {

bool IsTime(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Fractional seconds: as many digits as the column declares (0 to 6).
void AppendFraction(std::string& out, unsigned decimals, unsigned long micros) {
  // With 3 decimals and 45000 microseconds the digits are "045000" and ".045" is appended; surplus
  // digits are cut off, not rounded.
  if (decimals == 0) return;
  if (decimals > 6) {  // an expression without a declared precision
    if (micros == 0) return;
    decimals = 6;
  }
  char digits[8];
  // The remainder keeps the number to six digits, which with the terminator fit the buffer.
  std::snprintf(digits, sizeof digits, "%06lu", micros % 1000000);
  out.push_back('.');
  out.append(digits, decimals);
}

std::string TimeText(const Cell& cell) {
  const MYSQL_TIME& t = cell.time;
  char text[64];
  // Dates return here, before any fraction could be added.
  if (cell.type == MYSQL_TYPE_DATE || cell.type == MYSQL_TYPE_NEWDATE) {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", t.year, t.month, t.day);
    return text;
  }
  std::string out;
  // One day and 2:03:04 prints as "26:03:04". The width of 2 is a minimum, so hours from 100 up
  // appear in full.
  if (cell.type == MYSQL_TYPE_TIME) {
    // Hours may pass 24 and carry the days.
    std::snprintf(text, sizeof text, "%s%02lu:%02u:%02u", t.neg ? "-" : "",
                  static_cast<unsigned long>(t.day) * 24 + t.hour, t.minute, t.second);
  } else {
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  }
  out = text;
  AppendFraction(out, cell.decimals, t.second_part);
  return out;
}

std::string RealText(const Cell& cell) {
  if (cell.type != MYSQL_TYPE_FLOAT) return console::FormatFloat(cell.real);
  // A FLOAT holds a single-precision value: its shortest single-precision
  // digits, laid out like any other number.
  char digits[32];
  // The float 0.1 widened directly would show as 0.10000000149011612. Its shortest float digits
  // are "0.1", and reading those back as a double gives a value that prints as 0.1.
  const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<float>(cell.real));
  double widened = 0;
  std::from_chars(digits, r.ptr, widened);
  return console::FormatFloat(widened);
}

}  // namespace

bool ParseDecimalInt(std::string_view text, std::int64_t& out) {
  // from_chars does not accept a leading plus, so it is removed here. A digit must follow, or
  // "+-5" would pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requiring the whole text to be used refuses "12a" and "12.00". In those cases out has already
  // been set to 12, so callers must not use it after false.
  return ec == std::errc() && end == text.data() + text.size();
}

Error ReadText(const Cell& cell, std::string& out) {
  if (cell.is_null) return Error("value is NULL");
  if (IsInteger(cell.type)) {
    // The cell keeps unsigned values in a signed field; without the cast 18446744073709551615
    // would print as -1.
    out = cell.is_unsigned ? std::to_string(static_cast<std::uint64_t>(cell.integer))
                           : std::to_string(cell.integer);
  } else if (cell.type == MYSQL_TYPE_FLOAT || cell.type == MYSQL_TYPE_DOUBLE) {
    out = RealText(cell);
  } else if (IsTime(cell.type)) {
    out = TimeText(cell);
  } else {
    out = cell.bytes;
  }
  return Error();
}

Error ReadInt(const Cell& cell, std::int64_t& out) {
  if (cell.is_null) return Error("value is NULL");
  if (IsInteger(cell.type)) {
    // A negative value in an unsigned column stands for 2^63 or more, which the signed result
    // cannot hold.
    if (cell.is_unsigned && cell.integer < 0) {
      return Error(std::to_string(static_cast<std::uint64_t>(cell.integer)) +
                   " is out of the 64-bit signed range");
    }
    out = cell.integer;
    return Error();
  }
  std::string text;
  // The returned error can be ignored because ReadText fails only on NULL, which was ruled out
  // above.
  ReadText(cell, text);
  // Parsing goes into a local because ParseDecimalInt may write its output even when it returns
  // false.
  std::int64_t value = 0;
  if (!ParseDecimalInt(text, value)) {
    return Error("\"" + text + "\" is not a decimal integer in the 64-bit signed range");
  }
  out = value;
  return Error();
}

}  // namespace platform::mysql
