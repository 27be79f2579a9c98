// Captures what the code under test writes to standard output (file
// descriptor 1) in a temporary file, for tests of console lines. Test
// failures are printed to standard output too: stop the capture before
// checking.
#pragma once

#include <string>

namespace support {

class StdoutCapture {
 public:
  // Starts capturing the descriptor (standard error: 2).
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();  // restores standard output
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since the capture started.
  std::string Text() const;
  // Restores standard output (so that test failures show) and returns Text().
  std::string Stop();

 private:
  int fd_ = 1;
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace support
