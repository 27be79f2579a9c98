// A process's memory as the kernel counts it (/proc/<pid>/status), for
// tests that bound what requests cost the service.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace support {

// Resident memory now, in bytes.
std::size_t ResidentMemory(pid_t pid);
// The highest resident memory since the start or the last ResetPeak.
std::size_t PeakResident(pid_t pid);
void ResetPeak(pid_t pid);

}  // namespace support
