// Counts that several threads add to at a high rate (an event loop's every
// request), each thread in a slot of its own, added up when read. One
// atomic counter shared by the loops makes its cache line travel between
// the cores at every count, a measurable part of a small request's cost;
// a slot is written by its thread alone and read by whoever adds them up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

template <std::size_t N>
class ThreadCounts {
 public:
  ThreadCounts() = default;
  ThreadCounts(const ThreadCounts&) = delete;
  ThreadCounts& operator=(const ThreadCounts&) = delete;

  // Adds one to count i, in the calling thread's slot.
  void Add(std::size_t i) {
    std::atomic<std::uint64_t>& count = Mine().counts[i];
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Every count as all threads have added to it so far.
  std::array<std::uint64_t, N> Totals() const {
    std::array<std::uint64_t, N> totals{};
    const std::lock_guard lock(mutex_);
    for (const Slot& slot : slots_) {
      for (std::size_t i = 0; i < N; ++i) totals[i] += slot.counts[i].load(std::memory_order_relaxed);
    }
    return totals;
  }

 private:
  // A cache line, or more, of its own.
  struct alignas(64) Slot {
    std::array<std::atomic<std::uint64_t>, N> counts{};
  };

  // The calling thread's slot, made the first time it counts here; it
  // stays (and its counts with it) when the thread ends. A thread keeps the
  // last instance it counted in at hand, known by a number never reused
  // rather than by its address.
  Slot& Mine() {
    struct Last {
      std::uint64_t owner = 0;
      Slot* slot = nullptr;
    };
    thread_local Last last;
    if (last.owner != id_) {
      const std::lock_guard lock(mutex_);
      Slot*& slot = by_thread_[std::this_thread::get_id()];
      if (slot == nullptr) slot = &slots_.emplace_back();
      last = {id_, slot};
    }
    return *last.slot;
  }

  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }

  const std::uint64_t id_ = NextId();
  mutable std::mutex mutex_;
  std::deque<Slot> slots_;  // deque: a slot stays where it is as others are added
  std::unordered_map<std::thread::id, Slot*> by_thread_;
};

}  // namespace platform
