// Reading a process's memory figures.
#include "support/process_memory.hpp"

#include <fstream>
#include <string>

namespace support {

namespace {
std::size_t StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;  // in kB
  }
  return 0;
}
}  // namespace

std::size_t ResidentMemory(pid_t pid) { return StatusField(pid, "VmRSS:"); }
std::size_t PeakResident(pid_t pid) { return StatusField(pid, "VmHWM:"); }

void ResetPeak(pid_t pid) {
  // "5" resets the peak resident size to the current one.
  std::ofstream(("/proc/" + std::to_string(pid) + "/clear_refs").c_str()) << "5";
}

}  // namespace support
