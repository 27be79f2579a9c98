// The process's open-files limit: every held connection costs a descriptor,
// and the usual soft limit of 1,024 is far below what one instance holds.
#pragma once

#include "platform/error.hpp"

namespace platform {

// Raises the soft limit on open descriptors to the hard limit.
Error RaiseOpenFilesLimit();

}  // namespace platform
