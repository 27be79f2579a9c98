// The in-process record of chat messages taken on: which (chat, message ID)
// pairs this process has seen lately. Bounded in entries, in age and in the
// size of each entry, so that it catches repeats reaching this process even
// without the database.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace delivery {

class DeliveryRecord {
 public:
  using Clock = std::chrono::steady_clock;

  DeliveryRecord(std::size_t capacity, Clock::duration window) : capacity_(capacity), window_(window) {}

  // Records the message at `now`; false when it is recorded already. Entries
  // older than the window go first, then the oldest ones beyond capacity.
  bool Add(std::string_view chat, std::string_view id, Clock::time_point now);
  void Erase(std::string_view chat, std::string_view id);
  std::size_t Size() const;

 private:
  struct Entry {
    std::string key;
    Clock::time_point at;
  };
  // Keys longer than this are kept as a digest.
  static constexpr std::size_t kLongestKey = 1024;
  static std::string Key(std::string_view chat, std::string_view id);

  const std::size_t capacity_;
  const Clock::duration window_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // oldest first; the index points into it
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace delivery
