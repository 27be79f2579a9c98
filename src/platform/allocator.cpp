// Allocator thresholds (glibc's mallopt).
#include "platform/allocator.hpp"

#include <malloc.h>

#include <climits>

namespace platform {

void ReturnLargeBlocks(std::size_t threshold) {
  const int value = threshold > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(threshold);
  // Setting either one turns off glibc's dynamic adjustment of both.
  mallopt(M_MMAP_THRESHOLD, value);
  mallopt(M_TRIM_THRESHOLD, value);
}

}  // namespace platform
