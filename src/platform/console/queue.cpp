// The bounded console queue and its dropped-lines notice.
#include "platform/console/queue.hpp"

#include <unistd.h>

#include <utility>

namespace platform::console {

std::string DroppedNotice(std::uint64_t lines) {
  return "console: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
         " dropped while standard output was blocked\n";
}

void LineQueue::Queue(int fd, std::string bytes) {
  held_ += bytes.size();
  ++accepted_;
  lines_.push_back({fd, std::move(bytes)});
}

bool LineQueue::Push(int fd, std::string bytes) {
  if (dropped_ > 0) {
    std::string notice = DroppedNotice(dropped_);
    if (!Fits(notice.size() + bytes.size())) {
      ++dropped_;
      return false;
    }
    dropped_ = 0;
    Queue(STDOUT_FILENO, std::move(notice));
  } else if (!Fits(bytes.size())) {
    ++dropped_;
    return false;
  }
  Queue(fd, std::move(bytes));
  return true;
}

std::deque<Pending> LineQueue::TakeAll() { return std::exchange(lines_, {}); }

void LineQueue::Written(std::size_t bytes) {
  held_ -= bytes;
  if (dropped_ > 0 && lines_.empty()) {
    // The notice may pass the limit by its few bytes: it is the one line
    // that says what is missing.
    Queue(STDOUT_FILENO, DroppedNotice(std::exchange(dropped_, 0)));
  }
}

}  // namespace platform::console
