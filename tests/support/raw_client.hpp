// One client connection to the service under test, kept open between
// exchanges, for tests about what a connection does over time: bytes sent
// in pieces, replies read as they come, the service closing it.
#pragma once

#include <chrono>
#include <string>

namespace support {

class RawClient {
 public:
  // To the service's port (0) or the one given, at 127.0.0.1 or the IPv4
  // address given.
  explicit RawClient(unsigned short port = 0, const std::string& address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  // Sends what the socket takes within the time; false when the service
  // closed the connection (or refused more) first.
  bool Send(const std::string& bytes, std::chrono::milliseconds most = std::chrono::seconds(10));
  // Reads until the text has come (empty: until closed), the service closes
  // the connection or the time is up. What came is kept: Received() has it
  // all, each call returns what this call read.
  std::string Read(const std::string& until, std::chrono::milliseconds most);
  const std::string& Received() const { return received_; }
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace support
