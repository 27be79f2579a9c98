// libcurl's multi interface driven by an io_context: one multi handle per
// io_context (a service of the context), whose sockets are watched with the
// context's reactor and whose timeouts run on one timer of the context. A
// transfer awaited through Perform holds no thread while it is under way;
// the transfers of one context share the multi's connection cache, so
// keep-alive connections are reused from one transfer to the next.
//
// The number of connections to one host is bounded; transfers beyond it wait
// inside libcurl for a connection to come free. When the io_context is
// destroyed with transfers under way, the service takes them out of the
// multi before their awaiting coroutines are destroyed, so libcurl never
// calls into freed memory.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/http_client/client.hpp"

namespace platform::http_client {

class CurlMulti : public boost::asio::io_context::service {
 public:
  static inline boost::asio::io_context::id id;

  // Connections open at once to one host (per io_context); more transfers
  // to it wait for one of these.
  static constexpr long kConnectionsPerHost = 64;
  // Connections open at once to all hosts (per io_context): the bound on
  // the descriptors a loop's outgoing requests hold, however many callers
  // run on it (kMostConnectionsPerLoop, http_client.hpp).
  static constexpr long kConnectionsTotal = static_cast<long>(platform::http_client::kMostConnectionsPerLoop);
  // Idle keep-alive connections kept in the cache.
  static constexpr long kIdleConnections = 64;
  // Transfers handed to libcurl at once (per io_context): as many as it may
  // open connections. libcurl sets up buffers for every transfer it is
  // given, also one that only waits for a connection (some 10 KiB each), so
  // more transfers wait here, before their easy handles are made: a burst
  // of thousands of requests then costs a queue entry each.
  static constexpr std::size_t kTransfersAtOnce = static_cast<std::size_t>(kConnectionsTotal);

  explicit CurlMulti(boost::asio::io_context& io);
  ~CurlMulti() override;

  // Completes with true once this transfer may go to libcurl (at most
  // kTransfersAtOnce at a time, first come first served), or with false
  // when none came free within `wait`. A slot taken is held until
  // ReleaseSlot; Slot gives it back.
  template <class Token>
  auto AsyncTakeSlot(std::chrono::milliseconds wait, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, std::chrono::milliseconds w) {
          TakeSlot(w, boost::asio::any_completion_handler<void(bool)>(std::move(handler)));
        },
        token, wait);
  }
  void ReleaseSlot();

  // A slot taken, given back when this goes.
  class Slot {
   public:
    explicit Slot(CurlMulti& multi) : multi_(&multi) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { multi_->ReleaseSlot(); }

   private:
    CurlMulti* multi_;
  };

  // Runs the configured easy handle to its end and completes with libcurl's
  // result, on the awaiting side's executor. The handle and everything its
  // options point at must stay alive until then; the service takes the
  // handle out of the multi before completing (or before destroying the
  // completion handler, when the io_context goes away). After `deadline` the
  // transfer ends with CURLE_OPERATION_TIMEDOUT even while it still waits
  // for a connection (libcurl's own timeout does not run then).
  template <class Token>
  auto AsyncPerform(CURL* easy, std::chrono::milliseconds deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(CURLcode)>(
        [this](auto handler, CURL* e, std::chrono::milliseconds d) {
          Start(e, d, boost::asio::any_completion_handler<void(CURLcode)>(std::move(handler)));
        },
        token, easy, deadline);
  }

 private:
  struct Watch;
  struct Transfer;
  struct SlotWaiter;

  void shutdown() override;

  void TakeSlot(std::chrono::milliseconds wait, boost::asio::any_completion_handler<void(bool)> handler);
  void Start(CURL* easy, std::chrono::milliseconds deadline,
             boost::asio::any_completion_handler<void(CURLcode)> handler);
  void Complete(CURL* easy, CURLcode result);
  void Action(curl_socket_t socket, int events);
  void CollectDone();
  void Arm(const std::shared_ptr<Watch>& watch, curl_socket_t socket);
  void Forget(curl_socket_t socket);

  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  static int OnClose(void* self, curl_socket_t socket);

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool shut_down_ = false;
  bool timer_set_ = false;  // timer_ waits for a timeout libcurl asked for
  std::uint64_t started_ = 0;  // transfers started, numbering them
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::size_t slots_taken_ = 0;
  std::list<std::shared_ptr<SlotWaiter>> slot_waiters_;  // in arrival order
};

}  // namespace platform::http_client
