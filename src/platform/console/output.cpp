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
//
// A regular file or /dev/null never waits, and the kernel keeps each
// write() to a file whole against other threads' writes to it: while
// nothing is queued, lines to those are written without the lock. Taken
// under the lock (with an fstat each), the lines of the event loops and
// the database threads waited for one another's system calls: a burst of
// 10,000 messages printed 350,000 lines, and that cost it half a second.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// What a descriptor is, for whether writing to it may wait. Looked at once
// for each of standard output and error: what they refer to does not
// change while the process runs (nothing here reopens them).
enum class Kind { kAtOnce, kTerminal, kPipe, kOther };

Kind LookAt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Kind::kAtOnce;  // fails at once
  if (S_ISREG(st.st_mode)) return Kind::kAtOnce;
  if (S_ISCHR(st.st_mode)) return ::isatty(fd) == 0 ? Kind::kAtOnce : Kind::kTerminal;
  if (S_ISFIFO(st.st_mode)) return Kind::kPipe;
  return Kind::kOther;
}

Kind KindOf(int fd) {
  static const Kind kStdout = LookAt(STDOUT_FILENO);
  static const Kind kStderr = LookAt(STDERR_FILENO);
  return fd == STDOUT_FILENO ? kStdout : fd == STDERR_FILENO ? kStderr : LookAt(fd);
}

// Whether writing size bytes to fd returns without waiting for a reader.
// An empty pipe takes up to its capacity at once (another process writing
// to the same pipe could take the room first; the service's own writes all
// pass here).
bool WritesAtOnce(int fd, std::size_t size) {
  switch (KindOf(fd)) {
    case Kind::kAtOnce: return true;
    case Kind::kPipe: {
      int unread = 0;
      const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
      return capacity > 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 &&
             size <= static_cast<std::size_t>(capacity);
    }
    case Kind::kTerminal:
    case Kind::kOther: return false;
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
  // Something is queued or being written: set and cleared under the lock,
  // read without it by the writes that need no lock. A thread that queued
  // a line, or one that went on from its work, sees it set, so its next
  // lines queue behind.
  std::atomic<bool> busy_{false};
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
  // A write to a file cut short (only when the disk is full) may then be
  // followed by another thread's line before its rest.
  if (KindOf(fd) == Kind::kAtOnce && !busy_.load(std::memory_order_acquire)) {
    WriteAll(fd, bytes);
    return;
  }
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
  if (queue_.Push(fd, std::string(bytes))) {
    busy_.store(true, std::memory_order_release);
    queued_.notify_one();
  }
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
    // The notice of dropped lines that Written may queue keeps it set.
    busy_.store(!queue_.Empty(), std::memory_order_release);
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
