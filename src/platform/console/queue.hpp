// Console text waiting to be written: a bounded queue in print order. When
// the text waiting would pass the bound, a new line is dropped and counted
// instead; once there is room again, one line says how many were dropped,
// at the place where they are missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace platform::console {

// The bytes of one call of Write or WriteError and their descriptor.
struct Pending {
  int fd = 1;
  std::string bytes;
};

// "console: N lines dropped while standard output was blocked\n"
std::string DroppedNotice(std::uint64_t lines);

class LineQueue {
 public:
  // limit: bytes queued or taken and not yet written, at most.
  explicit LineQueue(std::size_t limit) : limit_(limit) {}

  // Queues the bytes, after the notice of lines dropped before them if
  // any; false when they are dropped (and counted) for want of room.
  bool Push(int fd, std::string bytes);
  bool Empty() const { return lines_.empty(); }
  // Everything queued, in order, for the writer; it still counts against
  // the limit until Written.
  std::deque<Pending> TakeAll();
  // The writer is done with bytes it took. With nothing else queued, the
  // notice of lines dropped meanwhile is queued now.
  void Written(std::size_t bytes);

  // Entries queued since the start, notices included.
  std::uint64_t Accepted() const { return accepted_; }
  // Lines dropped since the last notice.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  bool Fits(std::size_t bytes) const { return held_ <= limit_ && bytes <= limit_ - held_; }
  void Queue(int fd, std::string bytes);

  std::deque<Pending> lines_;
  const std::size_t limit_;
  std::size_t held_ = 0;  // queued, or taken and not yet written
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace platform::console
