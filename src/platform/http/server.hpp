// HTTP/1.1 server: a few event-loop threads read requests and write replies
// for any number of connections, the requests of one connection one after
// another. It knows nothing of what is served: one handler turns a request
// into a response, and a response may defer the work that has to wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::http {

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string method_text;  // as sent, e.g. "GET"
  std::string target;       // the request target as sent
  std::string path;         // its path, percent-decoded
  std::string query;        // its query, without "?", as sent
  boost::beast::http::fields headers;
  std::string body;
  Error body_error;  // set when the body could not be read whole
  std::string peer;  // the client's address, host:port
};

// A file opened for a reply; closed when the last response holding it is gone.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is the bytes [file_offset, file_offset + file_length)
  // of this file, read while the reply is written.
  std::shared_ptr<const OpenFile> file;
  unsigned long long file_offset = 0;
  unsigned long long file_length = 0;
  // Sends the headers as for a full reply but no body (HEAD).
  bool omit_body = false;
  // Work that waits (for a peer, a database, a pause), whose result is the
  // real reply: the request is held. The handler must return at once; this is a
  // coroutine, run on the connection's event loop, that must not block
  // either: it awaits what it waits for, so no other request waits for it.
  // The function (and so whatever the coroutine lambda captured) is kept
  // until the coroutine has finished. An exception that escapes it closes
  // the connection without a reply.
  std::function<boost::asio::awaitable<Response>()> deferred;

  // The value of a header set on the response (case-insensitive), or "".
  std::string Header(const std::string& name) const;
};

// Called on an event-loop thread, or for a request whose body is large
// (kLargeBody bytes or more) on one of the server's few handler threads, so
// that decoding tens of MiB holds up no other connection of the loop.
using Handler = std::function<Response(const Request&)>;

// Bodies from this size on are handled off the event loops: a decode of a
// few hundred KiB takes about a millisecond, below which the hop to another
// thread and back costs more than the loop would wait.
inline constexpr std::size_t kLargeBody = 256u << 10;

// Looks at a request as soon as its head has arrived, before any of its
// body is read (the request has no body yet). A response returned is sent
// in place of the handler's and the connection is closed; the handler
// never sees the request. Runs on an event-loop thread: must not wait.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

// Says whether the request whose head this is will have its body read by
// the handler (see Router's TakesBody). Runs on an event-loop thread.
using BodyWanted = std::function<bool(const Request& head)>;

// Time limits in the manner of Apache's mod_reqtimeout, checked once a
// second: the head as a whole, the body at a least average rate by a
// deadline that only ever comes closer, any silence in the middle of a
// request, the reply by its progress. A handler's deferred work is not
// timed.
//
// Bodies cost memory only where a handler reads them: the body of a request
// whose handler takes none is read and dropped, up to dropped_body. The
// bodies held at once, being read or handled, share one budget: a body that
// would pass it is refused with 503 and Retry-After before it is read.
//
// Held requests (whose deferred work runs) are capped: deferred work asked
// for at the cap waits for its turn, first come first served, while the
// server goes on taking connections and answering every other request.
struct Limits {
  std::size_t body = 32u << 20;     // larger bodies get 413
  std::size_t header = 1u << 20;    // larger heads get 431, as do fields of 64 KiB or more
  std::chrono::seconds idle{120};   // no request begun after this: closed
  std::chrono::seconds head{20};    // a head not complete this long after its first byte: closed
  // A body's deadline: body_grace from its start, plus a second for each
  // body_rate bytes it has to bring (its Content-Length, or the largest
  // body allowed when chunked); each time bytes arrive, the deadline comes
  // closer to now plus body_grace plus the time the rest needs at that
  // rate, if that is sooner. Besides, the body must have brought body_rate
  // bytes a second on average once body_grace is over.
  std::chrono::seconds body_grace{10};
  std::size_t body_rate = 1024;
  std::chrono::seconds gap{10};     // no byte of a head or body for this long: closed
  std::size_t dropped_body = 64u << 10;  // a body no handler reads: dropped up to this, 413 beyond
  std::size_t body_budget = 0;      // bytes of bodies held at once; 0: no budget
  std::chrono::seconds stall{60};   // no byte of a reply moved: closed
  std::size_t connections = 0;      // open at most; 0: ConnectionCap of the open-files limit
  // Descriptors the handlers' outgoing connections may hold at most per
  // event loop, kept back from the connections by ConnectionCap.
  std::size_t outgoing_per_worker = 0;
  // Descriptors the handlers need for everything else (their databases'
  // connections, files they write), kept back from the connections too.
  std::size_t reserved_files = 0;
  std::size_t held = 65536;         // held requests at most (at least 1)
  unsigned workers = 0;                    // event-loop threads; 0: one per core of the CPU affinity
};

// The connections a process with this open-files limit may hold, one
// descriptor each: kept back are the handlers' reserve and their outgoing
// connections (a bound per event loop, whatever the number of requests:
// they queue for those), at most half the limit.
std::size_t ConnectionCap(std::uint64_t open_files, std::uint64_t reserved_files, std::uint64_t outgoing);

// Runs on each event-loop thread and each handler thread (for large
// bodies) before it serves its first request: the place for per-thread
// set-up of what the handlers use (e.g. keeping JSON parsers on these
// long-lived threads).
using WorkerStart = std::function<void()>;

// A graceful stop, begun by one of the signals or by a listener that
// fails: the listener is closed first (new connections are refused), the
// connections waiting for a request are closed, and the requests in
// progress go on, deferred work included, each reply sent with
// "Connection: close". Once all are done, or at the drain limit, the
// server returns; at the limit, before_cut runs and the connections whose
// deferred work still runs are closed without a reply. A second signal
// ends the process at once.
struct Stopping {
  std::vector<int> signals;  // none: only a failing listener stops
  std::chrono::seconds drain{60};
  std::function<void()> before_cut;
  // Set when the stop begins; a handler may read it (a health check).
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
};

// How serving ended.
struct Served {
  // The listener's error, e.g. "listen tcp :8081: bind: address already in
  // use"; empty when a signal stopped the server.
  Error failure;
  std::size_t cut = 0;  // requests closed without a reply at the drain limit
  // Deferred work was cut while it still ran: its coroutines are kept,
  // suspended for good, on event loops that never run again, and the
  // calls they wait for may still be under way on
  // other threads. The process must end without running static
  // destructors, whose state those use.
  bool work_left = false;
};

// Listens on all interfaces at the port and serves until a stop has drained
// or the listener cannot be opened.
// Every body is wanted when body_wanted is empty.
Served ListenAndServe(unsigned short port, Handler handler, Limits limits = {}, HeadCheck head_check = {},
                      Stopping stopping = {}, WorkerStart worker_start = {}, BodyWanted body_wanted = {});

// The address part of a peer as Request::peer gives it ("10.0.0.5" of
// "10.0.0.5:41234", "::1" of "[::1]:41234").
std::string_view PeerAddress(std::string_view peer);
// Whether the request came from a loopback address (127.0.0.0/8, ::1), that
// is from this host.
bool FromLoopback(const Request& r);

// An HTTP date, e.g. "Tue, 15 Dec 2026 07:17:13 GMT" (Date, Last-Modified).
std::string HttpDate(std::time_t t = std::time(nullptr));
// Appends the current one, as HttpDate() gives it, without a copy.
void AppendHttpDate(std::string& out);

}  // namespace platform::http
