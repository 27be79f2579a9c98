// The kinds of MySQL access errors. Every platform::Error from
// platform::mysql carries a code of Category(): the server's or the client
// library's error number as it reported it (1045 access denied, 1213
// deadlock, 2013 connection lost, ...), or one of Code, the module's own.
// Callers decide by comparing that code with a condition of Errc (or of
// boost::system::errc: a deadlock is errc::resource_deadlock_would_occur),
// never by its text, which is for printing only.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>

#include <type_traits>

namespace platform::mysql {

// The module's own codes, below the numbers servers and clients use.
enum class Code {
  kNoRows = 1,  // a single-row query found no row
  kColumn,      // a row was read but a column could not be (NULL, not convertible)
  kNotRun,      // the query was not sent: no handle, no free connection in time, a misused call
};

// What callers test for.
enum class Errc {
  kNoRows = 1,    // Code::kNoRows
  kColumn,        // Code::kColumn
  kFailed,        // the query did not run to its end: any code but the two above
  kLockConflict,  // the server ended a lock wait and rolled back: a deadlock (1213) or a wait
                  // past its limit (1205, 3572); the same statements may succeed when run again
};

const boost::system::error_category& Category();
const boost::system::error_category& ConditionCategory();

inline boost::system::error_code make_error_code(Code e) { return {static_cast<int>(e), Category()}; }
// The code of an error the server or the client library reported by number.
inline boost::system::error_code ServerCode(unsigned number) { return {static_cast<int>(number), Category()}; }
inline boost::system::error_condition make_error_condition(Errc e) {
  return {static_cast<int>(e), ConditionCategory()};
}

}  // namespace platform::mysql

namespace platform {
class Error;
}

namespace platform::mysql {

// Whether the server answered the statement with an error of its own (its
// error numbers, a refused value, a lock conflict, a missing table), rather
// than the statement getting no answer (the connection failed or timed out,
// no connection was free in time). A multi-row statement the server refused
// may have been refused for one of its rows, so its rows may fare better
// one by one; one that got no answer would meet each of them alike.
bool StatementRefused(const Error& error);

}  // namespace platform::mysql

template <>
struct boost::system::is_error_code_enum<platform::mysql::Code> : std::true_type {};
template <>
struct boost::system::is_error_condition_enum<platform::mysql::Errc> : std::true_type {};
