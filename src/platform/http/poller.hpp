// The poller of one event loop's connections, edge-triggered: their
// sockets sit in an epoll instance of the loop's own, which the loop's reactor
// watches as one descriptor. Each wake-up hands every ready socket's events
// to its watcher, which remembers them (readable, writable) until a read or
// write that falls short says the socket is drained; it then waits for the
// next edge without a system call. Asio's socket reads cannot wait so: the
// read after one that returned data tries the socket at once, and after a
// whole request that try fails (EAGAIN), one wasted call per request; a
// reactor wait costs an epoll_ctl per request instead. Here a wake-up costs
// one epoll_wait and one epoll_ctl for all the sockets it reports.
#pragma once

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>

namespace platform::http::detail {

// An open socket descriptor, closed when this goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket() { Close(); }

  int Get() const { return fd_; }
  int Release();
  // Shuts both directions down and closes; further calls on it fail (EBADF).
  void Close();

 private:
  int fd_ = -1;
};

class Poller {
 public:
  class Watcher {
   public:
    // The watcher for the length of one wake-up's hand-out (empty when it
    // is gone already), so that no watcher of the batch is destroyed before
    // its events are handed to it.
    virtual std::shared_ptr<void> Hold() = 0;
    // EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR, as epoll reports them.
    virtual void OnReady(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Poller(boost::asio::io_context& io);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Why the epoll instance could not be made; nothing is watched then.
  boost::system::error_code Failure() const { return failure_; }

  // Watches the socket for input, output and the peer's close, edge-
  // triggered, until the socket is closed: a socket ready at once reports
  // that at the next wake-up. The watcher must outlive the socket.
  boost::system::error_code Watch(int socket, Watcher& watcher);

 private:
  void Wait();
  void HandOut();

  boost::asio::posix::stream_descriptor descriptor_;
  boost::system::error_code failure_;
};

}  // namespace platform::http::detail
