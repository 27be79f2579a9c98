// Captures what the code under test writes to standard output (file
// descriptor 1) in a temporary file, for tests of console lines.
#pragma once

#include <string>

namespace support {

class StdoutCapture {
 public:
  StdoutCapture();   // starts capturing
  ~StdoutCapture();  // restores standard output
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since the capture started.
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace support
