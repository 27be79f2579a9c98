// The loop's epoll instance of connections and its hand-out of events.
#include "platform/http/poller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace platform::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Sockets handed out per wake-up; more ready ones keep the instance ready,
// and the next wake-up comes at once.
constexpr int kBatch = 64;

error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Socket::Release() { return std::exchange(fd_, -1); }

void Socket::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

Poller::Poller(asio::io_context& io) : descriptor_(io) {
  const int instance = ::epoll_create1(EPOLL_CLOEXEC);
  if (instance < 0) {
    failure_ = LastError();
    return;
  }
  descriptor_.assign(instance, failure_);
  if (failure_) {
    ::close(instance);
    return;
  }
  descriptor_.non_blocking(true, failure_);
  if (!failure_) Wait();
}

Poller::~Poller() {
  error_code ignored;
  descriptor_.close(ignored);
}

error_code Poller::Watch(int socket, Watcher& watcher) {
  if (failure_) return failure_;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watcher;
  if (::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_ADD, socket, &event) != 0) return LastError();
  return {};
}

// The wait holds the instance alone: a Poller outlives its loop's run,
// and a wait still pending when the loop is destroyed is dropped unrun.
void Poller::Wait() {
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
    if (ec) return;
    HandOut();
    Wait();
  });
}

void Poller::HandOut() {
  std::array<epoll_event, kBatch> events;
  const int count = ::epoll_wait(descriptor_.native_handle(), events.data(), kBatch, 0);
  if (count <= 0) return;  // EINTR, or taken by an earlier hand-out
  std::array<std::shared_ptr<void>, kBatch> held;
  for (int i = 0; i < count; ++i) held[i] = static_cast<Watcher*>(events[i].data.ptr)->Hold();
  for (int i = 0; i < count; ++i) {
    if (held[i]) static_cast<Watcher*>(events[i].data.ptr)->OnReady(events[i].events);
  }
}

}  // namespace platform::http::detail
