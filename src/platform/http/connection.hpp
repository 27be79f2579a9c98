// The server's inside: a worker is one I/O thread's event loop and the
// connections it serves; a connection reads requests one after another,
// has them handled and writes the replies, all on its worker's thread. A
// handler's deferred part, which may wait for minutes, is a coroutine on
// the same loop; only the handler of a large body runs on one of a few
// handler threads. Used by http_server.cpp alone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/console/limited.hpp"
#include "platform/http/body_budget.hpp"
#include "platform/http/poller.hpp"
#include "platform/http/server.hpp"

namespace platform::http::detail {

// What every connection of a server shares.
struct Shared {
  Handler handler;
  HeadCheck head_check;
  BodyWanted body_wanted;  // empty: every body is read
  Limits limits;
  // The bodies held at once, being read or handled; built from
  // limits.body_budget.
  std::unique_ptr<BodyBudget> budget;
  // Bodies refused for the budget are reported once a second at most.
  console::LimitedLines budget_lines;
  std::size_t cap = 0;  // connections open at most
  // Connections accepted and not yet closed; the listener counts them in,
  // a connection counts itself out when it is gone.
  std::atomic<std::size_t> open{0};
  // Set by the listener when it stopped accepting at the connection cap;
  // the first connection to go then calls resume_accepting, and the
  // listener looks at the cap again.
  std::atomic<bool> accept_paused{false};
  std::function<void()> resume_accepting;
  // Set when a stop begins: replies close their connections, and a
  // connection that would wait for another request closes instead.
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
  // Deferred work counted in when its coroutine starts and out when it has
  // finished, for the drain and for Served::work_left.
  std::shared_ptr<std::atomic<std::size_t>> deferred = std::make_shared<std::atomic<std::size_t>>(0);
  // Held requests holding a place under Limits::held: running, or handed a
  // place and about to start. Changed under held_mutex, together with
  // the starts waiting for a place (each posts its start to its own
  // connection's loop).
  std::mutex held_mutex;
  std::atomic<std::size_t> held{0};
  std::deque<std::function<void()>> waiting_starts;
  // The handler threads' loop, for requests with large bodies.
  std::shared_ptr<boost::asio::io_context> handler_threads;
};

// A worker's hand on the body budget: what its requests' bodies give back
// is kept for its next ones until the loop's current turn is over, and only
// then goes back to the shared budget. A loop answering small requests one
// after another thus takes from the budget once a turn rather than once a
// request: the shared count's cache line would otherwise travel between
// the cores at every request. Kept back a moment longer than the bodies
// are, those bytes still count as held. Used on the worker's thread only.
class LoopBudget {
 public:
  LoopBudget(BodyBudget& shared, boost::asio::io_context& io) : shared_(shared), io_(io) {}
  ~LoopBudget() { shared_.Give(spare_); }
  LoopBudget(const LoopBudget&) = delete;
  LoopBudget& operator=(const LoopBudget&) = delete;

  // As BodyBudget::Take and Give.
  bool Take(std::size_t n);
  void Give(std::size_t n);

  const BodyBudget& Shared() const { return shared_; }

 private:
  BodyBudget& shared_;
  boost::asio::io_context& io_;
  std::size_t spare_ = 0;
  bool return_posted_ = false;
};

class Connection;
using ConnectionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

struct Worker {
  // Out of line: the connection list needs the whole Connection type.
  explicit Worker(std::shared_ptr<Shared> s);
  ~Worker();

  std::shared_ptr<Shared> shared;
  // The connections served here, for the sweep of time limits; touched on
  // this worker's thread only.
  boost::intrusive::list<Connection, boost::intrusive::base_hook<ConnectionHook>,
                         boost::intrusive::constant_time_size<false>>
      connections;
  boost::asio::io_context io{1};
  // The connections' sockets, watched on io, and the budget's hand (both
  // declared after it, so that they go first).
  Poller poller{io};
  LoopBudget budget{*shared->budget, io};
  // Where replies' heads are written, lent to a reply until it is out.
  std::string reply_head;
  // The buffer of a small body handled here, for the next body.
  std::string spare_body;
};

// Starts serving an accepted connection, a non-blocking socket; call on the
// worker's thread.
void Serve(const std::shared_ptr<Worker>& worker, Socket socket);

// Closes the worker's connections that have been silent past their limit:
// idle between requests, or stalled in the middle of one.
void Sweep(Worker& worker, std::chrono::steady_clock::time_point now);

// Closes up to `most` of the worker's connections that wait for a request,
// to make room at the cap or for a stop.
void CloseIdle(Worker& worker, std::size_t most);

// Closes every connection of the worker at once, without a reply; returns
// how many of them were waiting for deferred work.
std::size_t CloseAll(Worker& worker);

}  // namespace platform::http::detail
