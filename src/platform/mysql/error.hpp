// The kinds of MySQL access errors, for callers that must tell "nothing
// there" from "could not ask": every platform::Error from platform::mysql
// carries one of them.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace platform::mysql {

enum class Errc {
  kNoRows = 1,  // a single-row query found no row
  kColumn,      // a row was read but a column could not be (NULL, not convertible)
  kFailed,      // the query did not run to its end: no connection, a server
                // or driver error, no free connection in time, a bad handle
};

const boost::system::error_category& ErrorCategory();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace platform::mysql

template <>
struct boost::system::is_error_code_enum<platform::mysql::Errc> : std::true_type {};
