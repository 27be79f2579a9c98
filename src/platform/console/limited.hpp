// Lines that clients can make the service print as often as they send a
// request (a refusal, say): at most one per period for each key (a
// client's address), so that a flood of requests is not a flood of lines.
// The lines held back are counted, and the next line printed for the key
// says how many. Keys are remembered for one period, and at most a fixed
// number of them; beyond that number the other keys share one count.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::console {

class LimitedLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMostKeys = 4096;

  explicit LimitedLines(Clock::duration period = std::chrono::seconds(1), std::size_t most_keys = kMostKeys)
      : period_(period), most_keys_(most_keys) {}

  // Whether a line for the key may be printed at `now`: the number of lines
  // held back for it since its last printed one, or none when this one is
  // held back (and counted).
  std::optional<std::size_t> Admit(std::string_view key, Clock::time_point now);

  // Prints the line (as Println does) when Admit lets it, followed by
  // " (N more not shown)" when lines were held back before it.
  void Println(std::string_view key, std::string line);

 private:
  struct Entry {
    Clock::time_point printed;
    std::size_t held = 0;
  };
  void Prune(Clock::time_point now);

  const Clock::duration period_;
  const std::size_t most_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace platform::console
