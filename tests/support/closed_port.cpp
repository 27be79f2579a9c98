// A bound socket that never listens, holding a port shut.
#include "support/closed_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

ClosedPort::ClosedPort() {
  // No address reuse: with it on both sides Linux may give the port to
  // another socket binding port 0 while this one holds it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("closed port: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("closed port: bind");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { Release(); }

void ClosedPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ClosedPort::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace support
