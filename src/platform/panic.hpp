// A failure that abandons the request being served: the server catches it,
// writes its text and the stack trace taken where it was raised to standard
// error, and drops that connection without a reply.
#pragma once

#include <boost/stacktrace.hpp>

#include <stdexcept>
#include <string>

namespace platform {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what)
      : std::runtime_error(what), trace_(boost::stacktrace::stacktrace()) {}
  const boost::stacktrace::stacktrace& Trace() const { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

}  // namespace platform
