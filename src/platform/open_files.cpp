// Raising the open-files limit at start.
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// Raises the process's soft limit on open descriptors to its hard limit, and reports a failed
// system call with the text of errno.
Error SystemError() { return Error(std::string("open files limit: ") + std::strerror(errno)); }
}  // namespace

Error RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return SystemError();
  }
  if (limit.rlim_cur == limit.rlim_max) return Error();
  // The hard limit stays as it was, so no extra privilege is needed.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return SystemError();
  }
  return Error();
}

}  // namespace platform
