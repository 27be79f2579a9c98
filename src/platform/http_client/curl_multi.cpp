// The multi handle of one io_context: libcurl's socket and timer callbacks
// mapped to reactor waits and a steady_timer, all run on one strand so that
// the multi is only ever touched by one thread at a time.
#include "platform/http_client/curl_multi.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/http_client/curl_api.hpp"
#include "platform/http_client/client.hpp"

namespace asio = boost::asio;

namespace platform::http_client {

using curl::Curl;

// One socket libcurl asked to watch. The descriptor does not own the
// socket: libcurl closes it, after the descriptor has released it.
struct CurlMulti::Watch {
  explicit Watch(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  int what = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;
  bool writing = false;
  bool gone = false;  // released; a wait still pending finds it so
};

struct CurlMulti::Transfer {
  Transfer(asio::io_context& io, asio::any_completion_handler<void(CURLcode)> h, std::uint64_t n)
      : handler(std::move(h)), work(io.get_executor()), deadline(io), number(n) {}
  asio::any_completion_handler<void(CURLcode)> handler;
  // The io_context's run() does not return while a transfer is under way,
  // even in a moment when libcurl waits on no socket and no timer.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer deadline;
  std::uint64_t number;  // tells a late deadline wait from a later transfer's
};

struct CurlMulti::SlotWaiter {
  SlotWaiter(asio::io_context& io, asio::any_completion_handler<void(bool)> h)
      : handler(std::move(h)), work(io.get_executor()), timer(io) {}
  asio::any_completion_handler<void(bool)> handler;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer timer;  // the end of the wait
  // Answered (a slot, or the end of the wait): a timer that expired
  // meanwhile finds it so.
  bool answered = false;
  std::list<std::shared_ptr<SlotWaiter>>::iterator position;
};

CurlMulti::CurlMulti(asio::io_context& io)
    : asio::io_context::service(io), io_(io), strand_(asio::make_strand(io)), timer_(io) {
  // The descriptor service is made here, before this service is registered,
  // so that it shuts down after this one: the service's shutdown still
  // releases its descriptors through it.
  asio::posix::stream_descriptor registers_the_descriptor_service(io);
  Init();
  multi_ = Curl().multi_init();
  Curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  Curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  Curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  Curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  Curl().multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
  Curl().multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kConnectionsTotal);
  Curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
}

CurlMulti::~CurlMulti() { shutdown(); }

void CurlMulti::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  timer_.cancel();
  // Out of the multi first; then the completion handlers, whose destruction
  // destroys the awaiting coroutines and with them the handles and the
  // buffers libcurl was given.
  for (const auto& [easy, transfer] : transfers_) Curl().multi_remove_handle(multi_, easy);
  auto transfers = std::move(transfers_);
  transfers_.clear();
  transfers.clear();
  // The waiting coroutines go too; their timers' waits end with the
  // io_context.
  auto waiters = std::move(slot_waiters_);
  slot_waiters_.clear();
  for (const auto& waiter : waiters) {
    waiter->answered = true;
    auto gone = std::move(waiter->handler);
  }
  waiters.clear();
  // Closes the cached connections (through OnClose).
  Curl().multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [socket, watch] : watches_) {
    watch->gone = true;
    watch->descriptor.release();
  }
  watches_.clear();
}

void CurlMulti::TakeSlot(std::chrono::milliseconds wait, asio::any_completion_handler<void(bool)> handler) {
  asio::dispatch(strand_, [this, wait, handler = std::move(handler)]() mutable {
    if (shut_down_) return;  // the handler goes with this function object
    if (slots_taken_ < kTransfersAtOnce) {
      ++slots_taken_;
      asio::post(io_.get_executor(), asio::append(std::move(handler), true));
      return;
    }
    auto waiter = std::make_shared<SlotWaiter>(io_, std::move(handler));
    waiter->position = slot_waiters_.insert(slot_waiters_.end(), waiter);
    waiter->timer.expires_after(wait);
    waiter->timer.async_wait(asio::bind_executor(strand_, [this, waiter](boost::system::error_code ec) {
      if (ec || shut_down_ || waiter->answered) return;
      waiter->answered = true;
      slot_waiters_.erase(waiter->position);
      asio::post(io_.get_executor(), asio::append(std::move(waiter->handler), false));
    }));
  });
}

void CurlMulti::ReleaseSlot() {
  // Also called while shutdown destroys the coroutines that held slots.
  if (shut_down_) return;
  asio::dispatch(strand_, [this] {
    if (shut_down_) return;
    if (slot_waiters_.empty()) {
      --slots_taken_;
      return;
    }
    // The slot passes on to the longest waiting transfer.
    const std::shared_ptr<SlotWaiter> next = slot_waiters_.front();
    slot_waiters_.pop_front();
    next->answered = true;
    next->timer.cancel();
    asio::post(io_.get_executor(), asio::append(std::move(next->handler), true));
  });
}

void CurlMulti::Start(CURL* easy, std::chrono::milliseconds deadline,
                      asio::any_completion_handler<void(CURLcode)> handler) {
  asio::dispatch(strand_, [this, easy, deadline, handler = std::move(handler)]() mutable {
    const std::uint64_t number = ++started_;
    auto transfer = std::make_unique<Transfer>(io_, std::move(handler), number);
    Transfer& t = *transfer;
    transfers_.emplace(easy, std::move(transfer));
    Curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnClose);
    Curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (shut_down_ || Curl().multi_add_handle(multi_, easy) != CURLM_OK) {
      // Not in the multi: nothing to remove.
      auto failed = std::move(transfers_.extract(easy).mapped());
      asio::post(io_.get_executor(), asio::append(std::move(failed->handler), CURLE_FAILED_INIT));
      return;
    }
    t.deadline.expires_after(deadline);
    t.deadline.async_wait(asio::bind_executor(strand_, [this, easy, number](boost::system::error_code ec) {
      if (ec) return;
      const auto it = transfers_.find(easy);
      if (it != transfers_.end() && it->second->number == number) Complete(easy, CURLE_OPERATION_TIMEDOUT);
    }));
  });
}

void CurlMulti::Complete(CURL* easy, CURLcode result) {
  const auto it = transfers_.find(easy);
  if (it == transfers_.end()) return;
  Curl().multi_remove_handle(multi_, easy);
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  transfers_.erase(it);
  // Posted, not called: the awaiting coroutine goes on on its own executor,
  // outside libcurl's callbacks.
  asio::post(io_.get_executor(), asio::append(std::move(transfer->handler), result));
}

void CurlMulti::Action(curl_socket_t socket, int events) {
  int running = 0;
  Curl().multi_socket_action(multi_, socket, events, &running);
  CollectDone();
}

void CurlMulti::CollectDone() {
  int left = 0;
  while (CURLMsg* message = Curl().multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    Complete(easy, result);
  }
}

void CurlMulti::Arm(const std::shared_ptr<Watch>& watch, curl_socket_t socket) {
  const struct {
    int want;
    bool Watch::*pending;
    asio::posix::stream_descriptor::wait_type wait;
    int event;
  } directions[] = {
      {CURL_POLL_IN, &Watch::reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN},
      {CURL_POLL_OUT, &Watch::writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT},
  };
  for (const auto& d : directions) {
    if ((watch->what & d.want) == 0 || (*watch).*d.pending) continue;
    (*watch).*d.pending = true;
    watch->descriptor.async_wait(
        d.wait, asio::bind_executor(strand_, [this, watch, socket, d](boost::system::error_code ec) {
          (*watch).*d.pending = false;
          if (watch->gone || ec == asio::error::operation_aborted) return;
          // A direction libcurl stopped asking for since the wait began.
          if ((watch->what & d.want) == 0) return;
          Action(socket, ec ? CURL_CSELECT_ERR : d.event);
          if (!watch->gone) Arm(watch, socket);
        }));
  }
}

void CurlMulti::Forget(curl_socket_t socket) {
  const auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  it->second->gone = true;
  // Cancels the pending waits, which then find the watch gone.
  it->second->descriptor.release();
  watches_.erase(it);
}

int CurlMulti::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& multi = *static_cast<CurlMulti*>(self);
  // A socket libcurl stops watching may be closed right after, also one it
  // opened without OnClose (the resolver's wake-up pair): released now.
  if (what == CURL_POLL_REMOVE || multi.shut_down_) {
    multi.Forget(socket);
    return 0;
  }
  auto& watch = multi.watches_[socket];
  if (!watch) {
    auto fresh = std::make_shared<Watch>(multi.io_);
    boost::system::error_code ec;
    fresh->descriptor.assign(socket, ec);
    if (ec) {
      multi.watches_.erase(socket);
      return -1;  // libcurl fails the transfers on this socket
    }
    watch = std::move(fresh);
  }
  watch->what = what;
  multi.Arm(watch, socket);
  return 0;
}

int CurlMulti::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto& multi = *static_cast<CurlMulti*>(self);
  // Setting the loop's timer costs a system call each time its earliest
  // expiry changes, and libcurl asks for a timeout at nearly every step of
  // every transfer: "now" is posted rather than timed, and an expiry within
  // a millisecond of the one set is left as it is.
  if (timeout_ms < 0 || multi.shut_down_) {
    if (multi.timer_set_) multi.timer_.cancel();
    multi.timer_set_ = false;
    return 0;
  }
  // libcurl must not be called from within its callback: even a timeout of
  // zero runs from the loop. A timer still set for later may fire for
  // nothing; libcurl then only finds nothing due.
  if (timeout_ms == 0) {
    asio::post(multi.strand_, [&multi] {
      if (!multi.shut_down_) multi.Action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  const auto expiry = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (multi.timer_set_) {
    const auto apart = expiry > multi.timer_.expiry() ? expiry - multi.timer_.expiry() : multi.timer_.expiry() - expiry;
    if (apart < std::chrono::milliseconds(1)) return 0;
  }
  multi.timer_.expires_at(expiry);
  multi.timer_set_ = true;
  multi.timer_.async_wait(asio::bind_executor(multi.strand_, [&multi](boost::system::error_code ec) {
    if (ec || multi.shut_down_) return;
    multi.timer_set_ = false;
    multi.Action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

int CurlMulti::OnClose(void* self, curl_socket_t socket) {
  static_cast<CurlMulti*>(self)->Forget(socket);
  return ::close(socket);
}

}  // namespace platform::http_client
