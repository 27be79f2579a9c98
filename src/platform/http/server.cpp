// The server's listener: one worker (an event loop on a thread) per core it
// may run on, the accepted connections handed round them in turn up to the
// cap on open connections, the handler threads for large bodies, the
// once-a-second sweep of connection time limits, and the stop: signals, the
// drain and its limit, run on the caller's thread.
#include "platform/http/server.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "platform/console/console.hpp"
#include "platform/http/connection.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Response::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

namespace {
std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}
}  // namespace

std::string_view PeerAddress(std::string_view peer) {
  if (peer.starts_with('[')) return peer.substr(1, peer.find(']') - 1);
  return peer.substr(0, peer.rfind(':'));
}

bool FromLoopback(const Request& r) {
  error_code ec;
  const auto address = asio::ip::make_address(PeerAddress(r.peer), ec);
  return !ec && address.is_loopback();
}

namespace {
// Every reply carries the current date: a thread formats each second once.
const std::string& CachedHttpDate(std::time_t now) {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  if (now != cached) {
    text = FormatHttpDate(now);
    cached = now;
  }
  return text;
}
}  // namespace

std::string HttpDate(std::time_t t) {
  if (t < std::time(nullptr)) return FormatHttpDate(t);  // a file's date, say
  return CachedHttpDate(t);
}

void AppendHttpDate(std::string& out) { out += CachedHttpDate(std::time(nullptr)); }

namespace {

// System error texts in the form the listener reports them, e.g.
// "address already in use".
std::string SystemText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool Transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

}  // namespace

//---------------------------------------------------------------------------

namespace {

constexpr auto kSweepEvery = std::chrono::seconds(1);

// Idle connections closed on each worker each time the cap is reached.
constexpr std::size_t kIdleClosedAtCap = 16;
// Threads handling requests with large bodies: two such bodies are decoded
// at once, more wait their turn, and the event loops never do.
constexpr unsigned kHandlerThreads = 2;

// The timer belongs to the server, which outlives the worker's loop; the
// wait holds neither, so that nothing is left holding the worker once
// serving has ended.
void SweepEverySecond(detail::Worker& worker, asio::steady_timer& timer) {
  timer.expires_after(kSweepEvery);
  timer.async_wait([&worker, &timer](error_code ec) {
    if (ec) return;
    detail::Sweep(worker, std::chrono::steady_clock::now());
    SweepEverySecond(worker, timer);
  });
}

// Runs an event loop, or the handler threads' loop, on this thread.
void RunLoop(asio::io_context& io, const WorkerStart& worker_start) {
  // sendfile(2) has no MSG_NOSIGNAL: a peer gone mid-file must give EPIPE
  // rather than end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (worker_start) worker_start();
  io.run();
}

struct Listener {
  tcp::acceptor acceptor;
  std::shared_ptr<detail::Shared> shared;
  std::vector<std::shared_ptr<detail::Worker>> workers;
  std::size_t next = 0;
  asio::steady_timer retry;
  std::chrono::milliseconds delay{5};
  std::string port;
  Error failure;
  bool closed = false;  // by a stop; touched on the first worker's thread only
  std::function<void()> failed;  // the listener cannot go on: begins the stop
};

// Newcomers taken at one wake-up before the loop's other work gets a turn.
constexpr int kAcceptBatch = 64;

void TakeNewcomers(const std::shared_ptr<Listener>& listener);

// Waits for a newcomer in the kernel's accept queue. Nothing is accepted
// before it is looked at, so that a cap reached meanwhile holds it there.
// Larger than any net.core.somaxconn; the kernel takes its own limit.
constexpr int kListenBacklog = 1 << 20;

void Accept(const std::shared_ptr<Listener>& listener) {
  if (listener->closed) return;
  listener->acceptor.async_wait(tcp::acceptor::wait_read, [listener](error_code ec) {
    if (listener->closed || ec == asio::error::operation_aborted) return;
    TakeNewcomers(listener);
  });
}

// At the cap, accepting pauses until a connection has gone (which sees the
// flag); false when it has not paused after all, as one went before the
// flag was set.
bool Pause(detail::Shared& shared, const std::function<bool()>& at_cap) {
  shared.accept_paused.store(true);
  return at_cap() || !shared.accept_paused.exchange(false);
}

// A newcomer is waiting: it is accepted unless the connection cap is
// reached; then idle connections are closed to make room and accepting
// pauses until a connection has gone, newcomers waiting in the accept
// queue meanwhile. The held-request cap does not stop accepting: a health
// check or a page must not wait for a held request to end; only the
// deferred work asked for waits its turn.
void TakeNewcomers(const std::shared_ptr<Listener>& listener) {
  detail::Shared& shared = *listener->shared;
  const auto connections_full = [&shared] { return shared.open.load() >= shared.cap; };
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    if (connections_full()) {
      // Room is made only for a newcomer known to wait: after a first one
      // taken, the queue is looked at again.
      if (taken > 0) break;
      for (auto& worker : listener->workers) {
        asio::post(worker->io, [worker] { detail::CloseIdle(*worker, kIdleClosedAtCap); });
      }
      if (Pause(shared, connections_full)) return;
      continue;
    }
    auto& worker = listener->workers[listener->next];
    // Accepted as a plain descriptor: the worker's poller watches it,
    // not its loop's reactor (poller.hpp).
    detail::Socket socket(::accept4(listener->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    const error_code ec = socket.Get() < 0 ? error_code(errno, asio::error::get_system_category()) : error_code();
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;  // the queue is empty
    if (ec && !Transient(ec)) {
      listener->failure = Error("accept tcp :" + listener->port + ": " + SystemText(ec));
      listener->closed = true;
      listener->failed();
      return;
    }
    if (ec) {
      // Out of descriptors or memory: wait a little and try again.
      listener->retry.expires_after(listener->delay);
      listener->delay = std::min(listener->delay * 2, std::chrono::milliseconds(1000));
      listener->retry.async_wait([listener](error_code) { Accept(listener); });
      return;
    }
    listener->next = (listener->next + 1) % listener->workers.size();
    shared.open.fetch_add(1);
    listener->delay = std::chrono::milliseconds(5);
    asio::post(worker->io, [worker, socket = std::move(socket)]() mutable { detail::Serve(worker, std::move(socket)); });
  }
  Accept(listener);
}

}  // namespace

std::size_t ConnectionCap(std::uint64_t open_files, std::uint64_t reserved_files, std::uint64_t outgoing) {
  const std::uint64_t reserved = std::min(reserved_files + outgoing, open_files / 2);
  return static_cast<std::size_t>(std::max<std::uint64_t>(open_files - reserved, 1));
}

namespace {
std::uint64_t OpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return limit.rlim_cur;
}

// The cores this process may run on: its CPU affinity (taskset, a
// container's cpuset) rather than the machine's count, which
// hardware_concurrency gives. More loops than cores would only take turns
// on them, each wake-up a context switch.
unsigned CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// The drain is finished when no connection is open and no deferred work
// runs; both counters change on many threads, so they are looked at this
// often rather than each change reported.
constexpr auto kDrainCheckEvery = std::chrono::milliseconds(20);
constexpr const char* kSecondSignal = "Second signal: stopping at once\n";

// The stop, on the caller's thread while the workers run on theirs.
struct Control {
  asio::io_context io{1};
  asio::signal_set signals{io};
  asio::steady_timer check{io};
  std::shared_ptr<detail::Shared> shared;
  std::vector<std::shared_ptr<detail::Worker>> workers;
  std::shared_ptr<Listener> listener;
  Stopping stopping;
  bool begun = false;
  Clock::time_point deadline{};
  std::shared_ptr<std::atomic<std::size_t>> cut = std::make_shared<std::atomic<std::size_t>>(0);
};

void Finish(Control& control) {
  for (auto& worker : control.workers) worker->io.stop();
  control.io.stop();
}

// The drain limit has come: the work still deferred is given up. Its
// records go before its connections close, so that the client's next
// attempt, wherever it lands, runs it again.
void Cut(Control& control) {
  if (control.stopping.before_cut) control.stopping.before_cut();
  for (auto& worker : control.workers) {
    asio::post(worker->io, [worker, cut = control.cut] {
      cut->fetch_add(detail::CloseAll(*worker));
      worker->io.stop();
    });
  }
  control.io.stop();
}

void CheckDrained(Control& control) {
  if (control.shared->open.load() == 0 && control.shared->deferred->load() == 0) return Finish(control);
  if (Clock::now() >= control.deadline) return Cut(control);
  control.check.expires_after(kDrainCheckEvery);
  control.check.async_wait([&control](error_code ec) {
    if (!ec) CheckDrained(control);
  });
}

void BeginStop(Control& control) {
  if (control.begun) return;
  control.begun = true;
  control.stopping.draining->store(true);
  control.deadline = Clock::now() + control.stopping.drain;
  asio::post(control.workers[0]->io, [listener = control.listener] {
    listener->closed = true;
    error_code ec;
    listener->acceptor.close(ec);
    listener->retry.cancel();
  });
  for (auto& worker : control.workers) {
    asio::post(worker->io, [worker] { detail::CloseIdle(*worker, static_cast<std::size_t>(-1)); });
  }
  CheckDrained(control);
}

void AwaitSignal(Control& control) {
  control.signals.async_wait([&control](error_code ec, int signal) {
    if (ec) return;
    if (!control.begun) {
      BeginStop(control);
      return AwaitSignal(control);
    }
    // Ended as the signal ends a process that does not handle it.
    console::Write(kSecondSignal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });
}

}  // namespace

Served ListenAndServe(unsigned short port, Handler handler, Limits limits, HeadCheck head_check, Stopping stopping,
                      WorkerStart worker_start, BodyWanted body_wanted) {
  const auto shared = std::make_shared<detail::Shared>();
  shared->handler = std::move(handler);
  shared->head_check = std::move(head_check);
  shared->body_wanted = std::move(body_wanted);
  shared->limits = limits;
  shared->budget = std::make_unique<BodyBudget>(limits.body_budget);
  shared->draining = stopping.draining;
  const unsigned count = limits.workers ? limits.workers : CoresAvailable();
  shared->cap = limits.connections ? limits.connections
                                   : ConnectionCap(OpenFilesLimit(), limits.reserved_files,
                                                   std::uint64_t{count} * limits.outgoing_per_worker);
  std::vector<std::shared_ptr<detail::Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_shared<detail::Worker>(shared));
  asio::io_context& io = workers[0]->io;

  tcp::acceptor acceptor(io);
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  for (const auto& worker : workers) {
    if (const error_code failure = worker->poller.Failure()) {
      return Served{Error(where + "epoll: " + SystemText(failure)), 0, false};
    }
  }
  error_code ec;
  // All interfaces: the IPv6 wildcard accepting IPv4 too, else IPv4 alone.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acceptor = tcp::acceptor(io);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Served{Error(where + "socket: " + SystemText(ec)), 0, false};
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Served{Error(where + "bind: " + SystemText(ec)), 0, false};
  // As long an accept queue as the kernel allows: it cuts the backlog to
  // net.core.somaxconn (the C library's SOMAXCONN, 4,096, would cut a
  // larger setting), so that a burst of connections waits in the queue
  // rather than being dropped and retried by its clients seconds later.
  acceptor.listen(kListenBacklog, ec);
  if (ec) return Served{Error(where + "listen: " + SystemText(ec)), 0, false};
  acceptor.non_blocking(true, ec);  // TakeNewcomers accepts until the queue is empty
  if (ec) return Served{Error(where + "listen: " + SystemText(ec)), 0, false};

  auto listener = std::make_shared<Listener>(
      Listener{std::move(acceptor), shared, workers, 0, asio::steady_timer(io), std::chrono::milliseconds(5),
               std::to_string(port), {}, false, {}});
  // Weak: connections may still go while the workers are torn down.
  shared->resume_accepting = [weak = std::weak_ptr<Listener>(listener),
                              first = std::weak_ptr<detail::Worker>(workers[0])] {
    if (auto worker = first.lock()) {
      asio::post(worker->io, [weak] {
        if (auto listener = weak.lock()) Accept(listener);
      });
    }
  };
  Control control;
  control.shared = shared;
  control.workers = workers;
  control.listener = listener;
  control.stopping = std::move(stopping);
  listener->failed = [&control] { asio::post(control.io, [&control] { BeginStop(control); }); };
  for (const int signal : control.stopping.signals) control.signals.add(signal);
  if (!control.stopping.signals.empty()) AwaitSignal(control);

  // The handler threads: a loop of their own, kept running until the end.
  shared->handler_threads = std::make_shared<asio::io_context>(static_cast<int>(kHandlerThreads));
  auto handler_work = asio::make_work_guard(*shared->handler_threads);

  Accept(listener);
  std::vector<std::unique_ptr<asio::steady_timer>> sweeps;
  for (auto& worker : workers) {
    sweeps.push_back(std::make_unique<asio::steady_timer>(worker->io));
    SweepEverySecond(*worker, *sweeps.back());
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&io = worker->io, &worker_start] { RunLoop(io, worker_start); });
  }
  for (unsigned i = 0; i < kHandlerThreads; ++i) {
    threads.emplace_back([&io = *shared->handler_threads, &worker_start] { RunLoop(io, worker_start); });
  }
  // Kept running, without signals too, for a listener that fails.
  const auto keep = asio::make_work_guard(control.io);
  control.io.run();
  // The handler threads finish the handler they are in (it does not wait),
  // and drop what is queued for them.
  handler_work.reset();
  shared->handler_threads->stop();
  for (auto& thread : threads) thread.join();
  listener->failed = [] {};
  // The handlers the stop left ready (the listener's and the connections'
  // cancelled operations) run now and let go of what they hold.
  for (auto& worker : workers) {
    worker->io.restart();
    worker->io.poll();
  }
  // Starts still waiting for a held request's place at a cut are dropped.
  std::deque<std::function<void()>> never_started;
  {
    std::lock_guard lock(shared->held_mutex);
    never_started.swap(shared->waiting_starts);
  }
  never_started.clear();

  Served served;
  served.failure = listener->failure;
  served.cut = control.cut->load();
  served.work_left = shared->deferred->load() > 0;
  if (served.work_left) {
    // The coroutines still suspended belong to the loops: destroying a loop
    // would destroy them and run their destructors, while the calls they
    // wait for may still go on on other threads and end by posting to it.
    // The loops are kept, never to run again, until the process ends.
    for (auto& worker : workers) new std::shared_ptr<detail::Worker>(worker);
  }
  return served;
}

}  // namespace platform::http
