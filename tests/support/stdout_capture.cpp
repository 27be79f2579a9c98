// Standard output redirected into an unlinked temporary file.
#include "support/stdout_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/console/console.hpp"

namespace support {
namespace {

// Console lines still queued belong where they were printed: before the
// capture starts, in it until it stops.
void FlushConsole() { platform::console::Flush(platform::console::kExitFlush); }

}  // namespace

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
  FlushConsole();
  std::fflush(stdout);
  char name[] = "/tmp/velomar-stdout-XXXXXX";
  file_fd_ = ::mkstemp(name);
  if (file_fd_ < 0) throw std::runtime_error("stdout capture: mkstemp");
  ::unlink(name);
  saved_fd_ = ::dup(fd_);
  ::dup2(file_fd_, fd_);
}

StdoutCapture::~StdoutCapture() {
  Stop();
  ::close(file_fd_);
}

std::string StdoutCapture::Stop() {
  if (saved_fd_ >= 0) {
    FlushConsole();
    std::fflush(stdout);
    ::dup2(saved_fd_, fd_);
    ::close(saved_fd_);
    saved_fd_ = -1;
  }
  return Text();
}

std::string StdoutCapture::Text() const {
  FlushConsole();
  std::fflush(stdout);
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(file_fd_, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace support
