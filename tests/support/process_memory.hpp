// A process's memory as the kernel counts it (/proc/<pid>/status), for
// tests that bound what requests cost the service.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace support {

// Whether the service's memory is managed by the C library's allocator,
// whose thresholds it sets so that freed memory goes back to the system. A
// sanitized build (AddressSanitizer, whose allocator keeps freed blocks of
// each size for reuse) is built like this test, so the test can tell.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLibcAllocator = false;
#else
inline constexpr bool kLibcAllocator = true;
#endif

// Resident memory now, in bytes.
std::size_t ResidentMemory(pid_t pid);
// The highest resident memory since the start or the last ResetPeak.
std::size_t PeakResident(pid_t pid);
void ResetPeak(pid_t pid);

}  // namespace support
