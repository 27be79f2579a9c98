// Version-1 UUID generation. Written here rather than taken from libuuid,
// whose time generator keeps its clock state per thread (threads in one
// clock tick made equal UUIDs) and in a file under /var/lib/libuuid.
#include "platform/uuid.hpp"

#include <chrono>
#include <random>

namespace platform::uuid {
namespace {

// 15 October 1582 to 1 January 1970, in 100-nanosecond ticks.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;

}  // namespace

std::uint64_t SystemTicks() {
  const auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
      since_unix);
  return kGregorianToUnix + static_cast<std::uint64_t>(ticks.count());
}

TimeGenerator::TimeGenerator(Clock clock) : clock_(std::move(clock)) {
  std::random_device random;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  for (auto& b : node_) b = static_cast<std::uint8_t>(byte(random));
  node_[0] |= 0x01;  // multicast bit: not a network address
  clock_sequence_ = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0x3FFF)(random));
}

Bytes TimeGenerator::Next() {
  std::uint64_t ticks = 0;
  {
    std::lock_guard lock(mutex_);
    ticks = clock_();
    if (ticks <= last_) ticks = last_ + 1;
    last_ = ticks;
  }
  Bytes out{};
  const auto time_low = static_cast<std::uint32_t>(ticks);
  const auto time_mid = static_cast<std::uint16_t>(ticks >> 32);
  const auto time_high = static_cast<std::uint16_t>(((ticks >> 48) & 0x0FFF) | 0x1000);  // version 1
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(time_low >> (24 - 8 * i));
  out[4] = static_cast<std::uint8_t>(time_mid >> 8);
  out[5] = static_cast<std::uint8_t>(time_mid);
  out[6] = static_cast<std::uint8_t>(time_high >> 8);
  out[7] = static_cast<std::uint8_t>(time_high);
  out[8] = static_cast<std::uint8_t>(((clock_sequence_ >> 8) & 0x3F) | 0x80);  // RFC 4122 variant
  out[9] = static_cast<std::uint8_t>(clock_sequence_);
  for (int i = 0; i < 6; ++i) out[10 + i] = node_[i];
  return out;
}

std::string UpperText(const Bytes& uuid) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[uuid[i] >> 4]);
    text.push_back(kDigits[uuid[i] & 0x0F]);
  }
  return text;
}

std::string NewTimeText() {
  static TimeGenerator generator;
  return UpperText(generator.Next());
}

}  // namespace platform::uuid
