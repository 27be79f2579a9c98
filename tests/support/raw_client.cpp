// A raw client connection for process tests.
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/http.hpp"

namespace support {

RawClient::RawClient(unsigned short port, const std::string& address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 is resolved here once, so the connection stays with the service that was oldest at this
  // moment.
  addr.sin_port = htons(port != 0 ? port : ServicePort());
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return;
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::Send(const std::string& bytes, std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  std::size_t sent = 0;
  while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLOUT, 0};
    // Waiting in 20 ms slices brings the loop back to the deadline even when the socket stays
    // full.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return sent == bytes.size();
}

std::string RawClient::Read(const std::string& until, std::chrono::milliseconds most) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + most;
  // Only this call's bytes are searched: a text split between two calls is not found, and the
  // result may run on past the text.
  while (!closed_ && std::chrono::steady_clock::now() < deadline &&
         (until.empty() || got.find(until) == std::string::npos)) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A failed read, such as a connection reset, counts as closed just like the end of the stream.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  received_ += got;
  return got;
}

}  // namespace support
