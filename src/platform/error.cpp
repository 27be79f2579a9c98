// Raising an Error, for Result<T>::value().
#include "platform/error.hpp"

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace platform {

void throw_exception_from_error(const Error& error, const boost::source_location& location) {
  boost::throw_exception(boost::system::system_error(error.Kind(), error.Message()), location);
}

}  // namespace platform
