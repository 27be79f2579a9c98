// A port on 127.0.0.1 that refuses connections while it is held: a socket
// is bound to it but never listens, so connecting gets a reset and the
// kernel gives the port to no other socket. (A port merely found free and
// let go may be handed to the next listener, e.g. a stand-in gateway started
// a moment later.)
#pragma once

#include <string>

namespace support {

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  unsigned short Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // Lets the port go, for a listener to be started on it right away.
  void Release();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace support
