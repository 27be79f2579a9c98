// Version-1 (time-based) UUIDs made in the process: one generator behind one
// lock, with no per-thread state and no state file. Its timestamp never
// repeats: when the clock has not moved since the last UUID (or went back),
// the timestamp is the last one plus one tick, so two UUIDs of one process
// never share it. The node is a random 48-bit number with the multicast bit
// set, as for hosts that do not use a network address; the clock sequence
// is random at start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace platform::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// 100-nanosecond intervals since 15 October 1582, from the system clock.
std::uint64_t SystemTicks();

class TimeGenerator {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit TimeGenerator(Clock clock = SystemTicks);

  Bytes Next();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::uint16_t clock_sequence_ = 0;
  std::array<std::uint8_t, 6> node_{};
};

// The 36-character text form in upper case: 8-4-4-4-12 hexadecimal digits.
std::string UpperText(const Bytes& uuid);

// A new version-1 UUID from the process's generator, as UpperText.
std::string NewTimeText();

}  // namespace platform::uuid
