// Console output that never waits for a stalled reader: text that cannot
// be written at once without waiting goes to a bounded queue, written in
// order by one thread of this module (started on first use).
//
// Text is written by the calling thread itself while nothing is queued and
// the write cannot wait: standard output a regular file, /dev/null or an
// empty pipe with room for it. So, as long as output keeps up, a request's
// lines are out before its reply is sent, as operators and the process
// tests read them. Anything else (a terminal, a socket, a pipe holding
// unread text) is left to the writer thread; from then on every line queues
// behind it until the queue is empty again, which keeps the print order.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/console/console.hpp"
#include "platform/console/queue.hpp"

namespace platform::console {
namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to write to: the text is lost, as it would be anyway
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether writing size bytes to fd returns without waiting for a reader.
// An empty pipe takes up to its capacity at once (another process writing
// to the same pipe could take the room first; the service's own writes all
// pass here).
bool WritesAtOnce(int fd, std::size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // fails at once
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISCHR(st.st_mode)) return ::isatty(fd) == 0;
  if (S_ISFIFO(st.st_mode)) {
    int unread = 0;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return capacity > 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 &&
           size <= static_cast<std::size_t>(capacity);
  }
  return false;
}

// Queued text at most: room for a burst of over a hundred of the longest
// lines (events are shown up to 64 KiB) while output is slow, and all that
// a stalled output can cost in memory (nothing is allocated while output
// keeps up).
constexpr std::size_t kQueueLimit = 8 << 20;

class Output {
 public:
  void Write(int fd, std::string_view bytes);
  bool Flush(std::chrono::milliseconds most);

 private:
  void StartWriter();
  void Run();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  LineQueue queue_{kQueueLimit};
  std::uint64_t done_ = 0;  // entries of the queue written
  bool writing_ = false;    // the writer holds entries it took
  enum class Writer { kNone, kRunning, kUnavailable } writer_ = Writer::kNone;
};

// Never destroyed: the writer thread may still be writing (or stuck in a
// write) while the process ends.
Output& TheOutput() {
  static Output* const kOutput = new Output;
  return *kOutput;
}

std::terminate_handler previous_terminate = nullptr;

void FlushThenTerminate() {
  Flush(kExitFlush);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void Output::Write(int fd, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (queue_.Empty() && !writing_ && WritesAtOnce(fd, bytes.size())) {
    WriteAll(fd, bytes);
    return;
  }
  if (writer_ == Writer::kNone) StartWriter();
  if (writer_ == Writer::kUnavailable) {
    // No thread to be had: written here, as it always was.
    WriteAll(fd, bytes);
    return;
  }
  if (queue_.Push(fd, std::string(bytes))) queued_.notify_one();
}

// Called with the lock held, once.
void Output::StartWriter() {
  try {
    std::thread(&Output::Run, this).detach();
    writer_ = Writer::kRunning;
  } catch (const std::system_error&) {
    writer_ = Writer::kUnavailable;
    return;
  }
  // Queued lines are written before the process ends: at a return from
  // main or exit(), and before an uncaught exception ends it. main flushes
  // itself before its _Exit.
  std::atexit([] { console::Flush(kExitFlush); });
  previous_terminate = std::set_terminate(FlushThenTerminate);
}

void Output::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return !queue_.Empty(); });
    std::deque<Pending> batch = queue_.TakeAll();
    writing_ = true;
    lock.unlock();
    // Consecutive text for one descriptor goes out in one write.
    std::size_t bytes = 0;
    std::string run;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      bytes += batch[i].bytes.size();
      run += batch[i].bytes;
      if (i + 1 == batch.size() || batch[i + 1].fd != batch[i].fd) {
        WriteAll(batch[i].fd, run);
        run.clear();
      }
    }
    lock.lock();
    writing_ = false;
    done_ += batch.size();
    queue_.Written(bytes);
    written_.notify_all();
  }
}

bool Output::Flush(std::chrono::milliseconds most) {
  std::unique_lock lock(mutex_);
  // Lines dropped before the call are reported by one more entry.
  const std::uint64_t target = queue_.Accepted() + (queue_.Dropped() > 0 ? 1 : 0);
  return written_.wait_for(lock, most, [&] { return done_ >= target; });
}

}  // namespace

void Write(std::string_view bytes) { TheOutput().Write(STDOUT_FILENO, bytes); }
void WriteError(std::string_view bytes) { TheOutput().Write(STDERR_FILENO, bytes); }
bool Flush(std::chrono::milliseconds most) { return TheOutput().Flush(most); }

}  // namespace platform::console
