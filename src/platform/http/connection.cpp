// One connection of the HTTP server: request reading under its time
// limits, the head check, what a body costs (dropped unread, or a share of
// the body budget), the per-request catch, large bodies handed to the
// handler threads, deferred handlers as coroutines under the held-request cap,
// reply writing (sendfile for files) and the lingering close. The socket is
// read and written with plain non-blocking calls when its loop's poller
// (poller.hpp) says it is ready, so that a request costs one read and one
// write.
#include "platform/http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <optional>
#include <sstream>

#include "platform/console/console.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/mime.hpp"
#include "platform/panic.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Room for a whole usual request, so that one read takes it: the buffer
// would otherwise start at 512 bytes and split most form posts in two.
constexpr std::size_t kReadBuffer = 4096;
// The most one read takes in.
constexpr std::size_t kReadSize = 64u << 10;
// How long a closing connection reads on after its last reply.
constexpr auto kLinger = std::chrono::seconds(2);

std::string TooLarge(const Limits& limits) {
  return "request body too large: the limit is " + std::to_string(limits.body >> 20) + " MiB\n";
}

// A body refused for the budget is the server's own reply; the client may
// try again once the bodies in progress are through, which takes seconds.
constexpr const char* kBudgetRetryAfter = "5";
constexpr const char* kBudgetFull = "request bodies in progress use the server's memory budget; try again later\n";

std::chrono::seconds SecondsFor(std::uint64_t bytes, std::size_t rate) {
  return std::chrono::seconds(bytes / std::max<std::size_t>(rate, 1));
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The error text may quote a peer (another server's reply, a redirect target) and
// is escaped; the stack trace below it is the service's own, lines and all.
void ReportPanic(const std::string& peer, const std::string& what, const std::string& trace) {
  console::WriteError(LocalTimestamp() + " http: panic serving " + peer + ": " + console::Escaped(what) + "\n" +
                      trace);
}

// Runs a handler; false when it panicked, which has been reported then.
template <class Call>
bool Guarded(const std::string& peer, Call&& call) {
  try {
    call();
    return true;
  } catch (const Panic& panic) {
    std::ostringstream trace;
    trace << panic.Trace();
    ReportPanic(peer, panic.what(), trace.str());
  } catch (const std::exception& e) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    ReportPanic(peer, e.what(), trace.str());
  }
  return false;
}

std::string PeerOf(int socket) {
  tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (::getpeername(socket, endpoint.data(), &length) != 0) return "unknown";
  endpoint.resize(length);
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" +
           std::to_string(endpoint.port());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

void AppendNumber(std::string& out, unsigned long long n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// "200 OK": the status and its reason.
void AppendStatusLine(std::string& out, unsigned status) {
  AppendNumber(out, status);
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
}

// A reply ready to go: its head, then either its body or a range of a file.
// Its head is written in the loop's buffer (Worker::reply_head), which it
// keeps only while the reply waits for its socket.
struct Outgoing {
  std::string head;
  std::string body;
  std::shared_ptr<const OpenFile> file;
  off_t file_at = 0;
  unsigned long long file_left = 0;
  std::size_t sent = 0;  // of head and body
};

// Turns a handler's response into the bytes to send, the head appended to
// out.head; false when the file it names has shrunk under us, for which no
// reply is better than a wrong one.
bool Prepare(Response& res, bool head_request, bool keep_alive, Outgoing& out) {
  // A file with a content type of its own is sent with sendfile(2), without
  // passing through a buffer; one without is read whole, for the sniffer.
  const bool send_file = res.file && !res.Header("Content-Type").empty();
  if (send_file) {
    out.file = std::move(res.file);
  } else if (res.file) {
    out.body.resize(res.file_length);
    std::size_t got = 0;
    while (got < out.body.size()) {
      const ssize_t n = ::pread(res.file->Get(), out.body.data() + got, out.body.size() - got,
                                static_cast<off_t>(res.file_offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
  } else {
    out.body = std::move(res.body);
  }
  const unsigned long long length = send_file ? res.file_length : out.body.size();

  std::string& head = out.head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  AppendStatusLine(head, res.status);
  head += "\r\n";
  bool has_type = false;
  for (const auto& [key, value] : res.headers) {
    has_type = has_type || beast::iequals(key, "Content-Type");
    head += key;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  const bool no_body_status = res.status == 304 || res.status == 204 || (res.status >= 100 && res.status < 200);
  if (!has_type && !out.body.empty() && !no_body_status) {
    head += "Content-Type: " + mime::Sniff(out.body) + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "Date: ";
  AppendHttpDate(head);
  head += "\r\n";
  if (!no_body_status) {
    head += "Content-Length: ";
    AppendNumber(head, length);
    head += "\r\n";
  }
  head += "\r\n";

  if (head_request || res.omit_body || no_body_status) {
    out.body.clear();
    out.file.reset();
  } else if (send_file) {
    out.file_at = static_cast<off_t>(res.file_offset);
    out.file_left = length;
  }
  return true;
}

// A reply of the server's own, after which the connection is closed; the
// body defaults to the status line's text.
void PrepareError(unsigned status, std::string text, Outgoing& out) {
  if (text.empty()) AppendStatusLine(text, status);
  out.head = "HTTP/1.1 ";
  AppendStatusLine(out.head, status);
  out.head += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  AppendNumber(out.head, text.size());
  out.head += "\r\n\r\n";
  out.body = std::move(text);
}

enum class Sent { kAll, kWouldBlock, kFailed };

// Sends what the socket takes now without waiting.
Sent SendSome(int socket, Outgoing& out) {
  for (;;) {
    ssize_t n;
    const std::size_t total = out.head.size() + out.body.size();
    if (out.sent < total) {
      const std::size_t in_head = std::min(out.sent, out.head.size());
      const std::size_t in_body = out.sent - in_head;
      iovec parts[2] = {{out.head.data() + in_head, out.head.size() - in_head},
                        {out.body.data() + in_body, out.body.size() - in_body}};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      // MSG_MORE lets the head share its packet with the file's first bytes.
      n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (out.file_left > 0 ? MSG_MORE : 0));
      if (n > 0) out.sent += static_cast<std::size_t>(n);
    } else if (out.file_left > 0) {
      n = ::sendfile(socket, out.file->Get(), &out.file_at, out.file_left);
      if (n > 0) out.file_left -= static_cast<unsigned long long>(n);
      if (n == 0) return Sent::kFailed;  // the file shrank under us
    } else {
      return Sent::kAll;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kWouldBlock;
    if (n < 0) return Sent::kFailed;
  }
}

}  // namespace

//---------------------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection>,
                   public ConnectionHook,
                   public Poller::Watcher {
 public:
  Connection(std::shared_ptr<Worker> worker, Socket socket)
      : worker_(std::move(worker)),
        shared_(*worker_->shared),
        limits_(shared_.limits),
        socket_(std::move(socket)),
        reader_(limits_) {}

  ~Connection() {
    GiveBack();
    socket_.Close();
    shared_.open.fetch_sub(1);
    if (shared_.accept_paused.exchange(false)) shared_.resume_accepting();
  }

  void Start() {
    const int on = 1;
    ::setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    peer_ = PeerOf(socket_.Get());
    // Not watched, the connection could never wait for its socket: it is
    // closed at once (the client sees the connection reset).
    if (worker_->poller.Watch(socket_.Get(), *this)) return;
    worker_->connections.push_back(*this);
    NextRequest();
  }

  std::shared_ptr<void> Hold() override { return weak_from_this().lock(); }

  // The socket has become readable or writable (or failed, or the peer
  // closed: its next read or write says which): a wait for it goes on.
  void OnReady(std::uint32_t events) override {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    const bool ready = waiting_ == Waiting::kWrite ? writable_ : readable_;
    if (waiting_ != Waiting::kNothing && ready) Resume();
  }

  // Called by the sweep: closes the connection when it is past its time
  // limit. A request being handled is not timed.
  void CheckTime(Clock::time_point now) {
    if (Late(now)) Close();
  }

  bool Idle() const { return phase_ == Phase::kIdle; }
  bool Handling() const { return phase_ == Phase::kHandling; }

  // Ends the connection: the wait for its socket ends as timed out.
  void Close() {
    timed_out_ = true;
    EndWait();
  }

  // Ends the connection whatever it is doing: its socket is closed now,
  // and a reply that deferred work still sends later finds it closed.
  void Abort() {
    timed_out_ = true;
    aborted_ = true;
    socket_.Close();
    EndWait();
  }

 private:
  enum class Phase {
    kIdle,      // waiting for a request's first byte
    kHead,      // reading a head
    kBody,      // reading a body
    kHandling,  // a large body's handler or a deferred handler runs, or waits for its turn
    kWriting,   // sending a reply
    kLinger,    // closing: the reply is out, what the client still sends is read and dropped
  };

  bool Late(Clock::time_point now) const {
    // Silence in the middle of a request, counted from its last byte or
    // from the start of the phase, whichever is later.
    const bool silent = now - std::max(last_byte_, mark_) > limits_.gap;
    switch (phase_) {
      case Phase::kIdle: return now - mark_ > limits_.idle;
      case Phase::kHead: return silent || now - mark_ > limits_.head;
      case Phase::kBody: {
        const auto earned = SecondsFor(reader_.BodyBytes(), limits_.body_rate);
        return silent || now > body_deadline_ || now - mark_ > limits_.body_grace + earned;
      }
      case Phase::kHandling: return false;
      case Phase::kWriting: return now - mark_ > limits_.stall;
      case Phase::kLinger: return now - mark_ > kLinger;
    }
    return false;
  }

  // The time, for the time limits (counted in whole seconds): the read's
  // own while its bytes are handled, a request, its reply and the wait for
  // the next being microseconds apart; the clock's otherwise.
  Clock::time_point Now() const { return reading_ ? read_at_ : Clock::now(); }

  // Marks the start of a phase, from which its time limit counts.
  void Enter(Phase phase) {
    if (phase == phase_ && phase != Phase::kWriting) return;
    phase_ = phase;
    mark_ = Now();
    if (phase == Phase::kBody) body_deadline_ = mark_ + limits_.body_grace + SecondsFor(body_expected_, limits_.body_rate);
  }

  // Bytes have come: a body's deadline comes closer when what remains of
  // it, at the least rate, would end sooner than it. It never moves away,
  // so a body that came fast but for its end has only the grace left.
  void Progress() {
    if (phase_ != Phase::kBody) return;
    const std::uint64_t taken = reader_.BodyBytes();
    const std::uint64_t remaining = body_expected_ > taken ? body_expected_ - taken : 0;
    body_deadline_ = std::min(body_deadline_, Now() + limits_.body_grace + SecondsFor(remaining, limits_.body_rate));
  }

  //-------------------------------------------------------------------------
  // Waiting for the socket: the wait holds the connection, as a pending
  // asynchronous operation would.

  enum class Waiting { kNothing, kRead, kWrite, kDrain };

  void Await(Waiting what) {
    waiting_ = what;
    ++wait_number_;
    held_ = shared_from_this();
  }

  // Goes on with what waited, its socket being ready (or a read being due
  // on the loop); ended instead when a time limit or a stop came first.
  void Resume() {
    if (timed_out_) return EndedWait(wait_number_);
    const Waiting what = std::exchange(waiting_, Waiting::kNothing);
    const auto self = std::move(held_);
    switch (what) {
      case Waiting::kNothing: return;
      case Waiting::kRead: return Read();
      case Waiting::kWrite: return Send();
      case Waiting::kDrain: return Drain();
    }
  }

  // Waits, and goes on in a later turn of the loop (unless the wait has
  // ended meanwhile), without waiting for the socket.
  void AwaitTurn(Waiting what) {
    Await(what);
    asio::post(worker_->io, [self = shared_from_this(), number = wait_number_] {
      if (self->waiting_ != Waiting::kNothing && number == self->wait_number_) self->Resume();
    });
  }

  // Ends the current wait on the loop, later: the caller may be going
  // through the loop's connections. A wait begun in the meantime is not
  // ended by it.
  void EndWait() {
    if (waiting_ == Waiting::kNothing) return;
    asio::post(worker_->io, [self = shared_from_this(), number = wait_number_] { self->EndedWait(number); });
  }

  void EndedWait(std::uint64_t number) {
    if (waiting_ == Waiting::kNothing || number != wait_number_) return;
    const Waiting what = std::exchange(waiting_, Waiting::kNothing);
    const auto self = std::move(held_);
    // A write or the lingering read just stops, and the connection goes.
    if (what == Waiting::kRead) ReadFailed(beast::error::timeout);
  }

  //-------------------------------------------------------------------------
  // Reading

  void NextRequest() {
    // A stop began while the last reply went out: nothing more is read,
    // unless the client sent the next request already.
    if (Draining() && !MoreSent()) return;
    reader_.Start();
    reader_.Current().peer = peer_;
    if (buffer_.capacity() == 0) buffer_.reserve(kReadBuffer);
    Continue();
  }

  // Parses what has arrived, and reads when that is not enough.
  void Continue() {
    for (;;) {
      const RequestReader::Step step = reader_.Parse(buffer_);
      // A chunked body takes its share of the budget as it grows.
      if (reader_.BodyHeld() > reserved_ && !TakeBudget(reader_.BodyHeld() - reserved_)) return;
      switch (step) {
        case RequestReader::Step::kMore: return Read();
        case RequestReader::Step::kHead:
          if (!HeadArrived()) return;
          continue;
        case RequestReader::Step::kDone: return Handle(true);
        case RequestReader::Step::kFailed: return Refuse(reader_.Error());
      }
    }
  }

  void Read() {
    Enter(!reader_.Begun() && buffer_.size() == 0 ? Phase::kIdle
          : !reader_.HeadDone()                   ? Phase::kHead
                                                  : Phase::kBody);
    Progress();
    const std::size_t room = reader_.BufferLimit() - buffer_.size();  // > 0, else the reader failed
    // Heads, and bodies read only to be dropped, pass through a small
    // buffer: a connection costs little memory until it sends a body that
    // is wanted (a real head is well under 4 KiB).
    const std::size_t most = reader_.HeadDone() && !reader_.Dropping() ? kReadSize : kReadBuffer;
    if (!readable_) return Await(Waiting::kRead);
    // A read that filled its buffer, or requests sent in a row, are read
    // on in a later turn of the loop: each read would otherwise nest in
    // the last one's handling, and the stack grow with them.
    if (reading_) return AwaitTurn(Waiting::kRead);
    const auto space = buffer_.prepare(std::min(room, most));
    ssize_t n;
    do {
      n = ::recv(socket_.Get(), space.data(), space.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      return Await(Waiting::kRead);
    }
    // Less than asked for: the socket is drained, and its next edge says
    // when more has come.
    if (n >= 0 && static_cast<std::size_t>(n) < space.size()) readable_ = false;
    const error_code ec = n < 0 ? error_code(errno, boost::system::system_category())
                          : n == 0 ? error_code(asio::error::eof)
                                   : error_code();
    reading_ = true;
    read_at_ = Clock::now();
    OnRead(ec, n > 0 ? static_cast<std::size_t>(n) : 0);
    reading_ = false;
  }

  void OnRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (n > 0) last_byte_ = Now();
    if (timed_out_) ec = beast::error::timeout;
    if (ec) return ReadFailed(ec);
    // The head's time counts from its first byte.
    if (phase_ == Phase::kIdle) Enter(Phase::kHead);
    Continue();
  }

  void ReadFailed(error_code ec) {
    // Gone, or silent too long, before a head was whole: closed without a word.
    if (!reader_.HeadDone() || aborted_) return;
    // The time limit has ended the read; the reply below is timed anew.
    timed_out_ = false;
    // The body broke off: the handler hears of it and the connection closes.
    reader_.Current().body_error =
        Error(ec == asio::error::eof || ec == bhttp::error::partial_message ? "unexpected EOF" : ec.message());
    Handle(false);
  }

  // Runs the head check and answers an Expect: 100-continue; false when
  // this connection continues on its own (a refusal or the interim 100
  // being sent).
  bool HeadArrived() {
    if (shared_.head_check) {
      std::optional<Response> refusal;
      const bool ok = Guarded(peer_, [&] { refusal = shared_.head_check(reader_.Current()); });
      if (!ok) return false;  // reported; the connection closes without a reply
      if (refusal) {
        keep_alive_ = false;
        head_request_ = false;
        Reply(std::move(*refusal));
        return false;
      }
    }
    if (!ArrangeBody()) return false;
    // Clients that wait for permission before sending a body get it here.
    if (reader_.ExpectsContinue()) {
      out_.emplace();
      out_->head = "HTTP/1.1 100 Continue\r\n\r\n";
      after_send_ = AfterSend::kReadOn;
      Send();
      return false;
    }
    return true;
  }

  // What the body will cost, decided once the head is in: a body that no
  // handler reads is dropped as it comes, any other takes its share of the
  // budget now when its length is known (else as it comes). False when the
  // request is refused for it.
  bool ArrangeBody() {
    const std::optional<std::uint64_t> length = reader_.ContentLength();
    if (shared_.body_wanted && !shared_.body_wanted(reader_.Current())) {
      if (reader_.DropBody(limits_.dropped_body) == RequestReader::Step::kFailed) {
        Refuse(reader_.Error());
        return false;
      }
      body_expected_ = length.value_or(limits_.dropped_body);
      return true;
    }
    body_expected_ = length.value_or(limits_.body);
    if (!length || TakeBudget(static_cast<std::size_t>(*length))) {
      reader_.ReadBodyInto(std::move(worker_->spare_body));
      return true;
    }
    return false;
  }

  // Takes n bytes more of the body budget for this request's body; when
  // the budget has no room, refuses the request with 503 (one line a
  // second at most says so) and returns false.
  bool TakeBudget(std::size_t n) {
    if (worker_->budget.Take(n)) {
      reserved_ += n;
      return true;
    }
    const BodyBudget& budget = worker_->budget.Shared();
    shared_.budget_lines.Println(
        "", "http: body budget in use, answered 503: " + std::to_string(reserved_ + n) + " bytes from " + peer_ + " (" +
                std::to_string(budget.Held()) + " of " + std::to_string(budget.Most()) + " bytes held)");
    reader_.Take();  // what came of the body goes now
    GiveBack();
    keep_alive_ = false;
    head_request_ = false;
    Response res;
    res.status = 503;
    res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", kBudgetRetryAfter}};
    res.body = kBudgetFull;
    Reply(std::move(res));
    return false;
  }

  // The request's body is gone: its share of the budget goes back.
  void GiveBack() {
    if (reserved_ == 0) return;
    worker_->budget.Give(reserved_);
    reserved_ = 0;
  }

  // A request that cannot be read: the server's own reply, and no handler.
  void Refuse(error_code ec) {
    reader_.Take();
    GiveBack();
    const unsigned status = RefusalStatus(ec);
    SendError(status, status == 413 ? TooLarge(limits_) : std::string());
  }

  void Handle(bool body_complete) {
    keep_alive_ = body_complete && reader_.KeepAlive();
    Response res;
    bool ok = false;
    {
      Request req = reader_.Take();
      head_request_ = req.method == bhttp::verb::head;
      if (req.body.size() >= kLargeBody && shared_.handler_threads) return HandleElsewhere(std::move(req));
      ok = Guarded(peer_, [&] { res = shared_.handler(req); });
      // The body's buffer serves the loop's next body, unless it is large.
      if (req.body.capacity() <= kReadSize && req.body.capacity() > worker_->spare_body.capacity()) {
        worker_->spare_body.swap(req.body);
      }
    }
    GiveBack();
    Handled(ok, std::move(res));
  }

  void Handled(bool ok, Response res) {
    if (!ok) return;  // reported; the connection closes without a reply
    if (res.deferred) return Defer(std::move(res.deferred));
    Reply(std::move(res));
  }

  // A large body is decoded on a handler thread; the reply goes on here.
  void HandleElsewhere(Request req) {
    Enter(Phase::kHandling);
    asio::post(*shared_.handler_threads, [self = shared_from_this(), req = std::move(req)]() mutable {
      Response res;
      // peer_ and the handler do not change once the connection has begun.
      const bool ok = Guarded(self->peer_, [&] { res = self->shared_.handler(req); });
      req = Request{};  // the body goes here, not on the loop
      auto executor = self->worker_->io.get_executor();
      asio::post(executor, [self = std::move(self), ok, res = std::move(res)]() mutable {
        self->GiveBack();
        // Cut by the drain limit meanwhile: nothing more is begun.
        if (self->aborted_) return;
        self->Handled(ok, std::move(res));
      });
    });
  }

  //-------------------------------------------------------------------------
  // Deferred handlers: coroutines on this connection's loop, so that a
  // held request's minute of waiting holds up nobody else and holds no
  // thread.

  using Work = std::function<asio::awaitable<Response>()>;

  void Defer(Work work) {
    Enter(Phase::kHandling);
    // A held request keeps no read buffer and no parser; the next request
    // gets new ones.
    if (buffer_.size() == 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    reader_.Release();
    {
      std::lock_guard lock(shared_.held_mutex);
      if (shared_.held.load() >= limits_.held) {
        // At the cap: started, on this loop, when a held request hands over its place.
        shared_.waiting_starts.push_back([self = shared_from_this(), work = std::move(work)]() mutable {
          auto executor = self->worker_->io.get_executor();
          asio::post(executor, [self = std::move(self), work = std::move(work)]() mutable {
            self->StartHeld(std::move(work));
          });
        });
        return;
      }
      shared_.held.fetch_add(1);
    }
    StartHeld(std::move(work));
  }

  // Runs with a place under the held-request cap, which it gives back or hands on.
  void StartHeld(Work work) {
    if (aborted_) return EndHeld();  // cut by the drain limit while it waited
    shared_.deferred->fetch_add(1);
    // co_spawn keeps the function object in the coroutine's frame until the
    // completion below has run, so the captures the coroutine refers to
    // outlive it. Completion comes on this loop.
    asio::co_spawn(worker_->io.get_executor(), std::move(work),
                   [self = shared_from_this()](std::exception_ptr failure, Response res) {
                     self->shared_.deferred->fetch_sub(1);
                     self->EndHeld();
                     const bool ok = Guarded(self->peer_, [&] {
                       if (failure) std::rethrow_exception(failure);
                     });
                     if (ok) self->Reply(std::move(res));
                   });
  }

  // Hands the place on to the first waiting start, or gives it back.
  void EndHeld() {
    std::function<void()> next;
    {
      std::lock_guard lock(shared_.held_mutex);
      if (shared_.waiting_starts.empty()) {
        shared_.held.fetch_sub(1);
      } else {
        next = std::move(shared_.waiting_starts.front());
        shared_.waiting_starts.pop_front();
      }
    }
    if (next) next();
  }

  //-------------------------------------------------------------------------
  // Writing

  void Reply(Response res) {
    // While the server stops, a connection closes after its reply, unless
    // the client has sent its next request already: that one is answered
    // too (a health check then says the server is stopping).
    if (Draining()) keep_alive_ = keep_alive_ && MoreSent();
    out_.emplace();
    out_->head.swap(worker_->reply_head);
    out_->head.clear();
    if (!Prepare(res, head_request_, keep_alive_, *out_)) return;
    after_send_ = keep_alive_ ? AfterSend::kNextRequest : AfterSend::kClose;
    Send();
  }

  void SendError(unsigned status, std::string text = {}) {
    out_.emplace();
    PrepareError(status, std::move(text), *out_);
    after_send_ = AfterSend::kClose;
    Send();
  }

  void Send() {
    Enter(Phase::kWriting);  // each call is progress
    switch (SendSome(socket_.Get(), *out_)) {
      case Sent::kAll:
        // The head's buffer goes back to the loop for the next reply.
        if (out_->head.capacity() > worker_->reply_head.capacity()) worker_->reply_head.swap(out_->head);
        out_.reset();
        if (after_send_ == AfterSend::kNextRequest) return NextRequest();
        if (after_send_ == AfterSend::kReadOn) return Continue();
        return Linger();
      case Sent::kWouldBlock:
        writable_ = false;
        return Await(Waiting::kWrite);
      case Sent::kFailed:
        return;
    }
  }

  // Closing after a reply: the sending side is shut, and what the client
  // still sends (the rest of a refused body, say) is read and dropped for a
  // moment. Closing with unread bytes would reset the connection, and the
  // client could lose the reply it has not read yet.
  void Linger() {
    if (::shutdown(socket_.Get(), SHUT_WR) != 0) return;
    Enter(Phase::kLinger);
    buffer_.clear();
    Drain();
  }

  // Reads and drops until the client closes, fails or is silent past the
  // linger time; a client that keeps sending gets a turn of the loop at
  // a time.
  void Drain() {
    constexpr int kReadsPerTurn = 16;
    for (int i = 0; i < kReadsPerTurn; ++i) {
      if (!readable_) return Await(Waiting::kDrain);
      const auto space = buffer_.prepare(kReadBuffer);
      const ssize_t n = ::recv(socket_.Get(), space.data(), space.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        continue;
      }
      if (n <= 0) return;  // closed by the client, or failed: the connection goes
      if (static_cast<std::size_t>(n) < space.size()) readable_ = false;
    }
    AwaitTurn(Waiting::kDrain);
  }

  enum class AfterSend { kNextRequest, kReadOn, kClose };

  bool Draining() const { return shared_.draining->load(); }

  // Whether the client has sent bytes not yet read: in the buffer, or
  // waiting on the socket.
  bool MoreSent() {
    if (buffer_.size() > 0) return true;
    int waiting = 0;
    return ::ioctl(socket_.Get(), FIONREAD, &waiting) == 0 && waiting > 0;
  }

  std::shared_ptr<Worker> worker_;
  Shared& shared_;
  const Limits& limits_;
  Socket socket_;
  std::string peer_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  bool keep_alive_ = false;
  bool head_request_ = false;
  std::optional<Outgoing> out_;
  AfterSend after_send_ = AfterSend::kClose;
  Phase phase_ = Phase::kIdle;
  Clock::time_point mark_ = Clock::now();
  Clock::time_point last_byte_ = mark_;
  // The body being read: the bytes it is to bring (for its deadline), its
  // deadline, and its share of the body budget.
  std::uint64_t body_expected_ = 0;
  Clock::time_point body_deadline_ = mark_;
  std::size_t reserved_ = 0;
  bool timed_out_ = false;  // a time limit or a stop ended what it was doing
  bool aborted_ = false;    // closed for good by the drain limit
  // What the socket was last known to be: set by its poller, cleared
  // by a read or write that fell short.
  bool readable_ = true;
  bool writable_ = true;
  bool reading_ = false;  // within a read's handling
  Clock::time_point read_at_{};
  Waiting waiting_ = Waiting::kNothing;
  std::uint64_t wait_number_ = 0;
  std::shared_ptr<Connection> held_;  // by the wait
};

namespace {
// Given back bodies larger than this go to the shared budget at once, so
// that a large one is never kept from another loop's request.
constexpr std::size_t kMostSpare = 64u << 10;
}  // namespace

bool LoopBudget::Take(std::size_t n) {
  if (n <= spare_) {
    spare_ -= n;
    return true;
  }
  if (!shared_.Take(n - spare_)) return false;
  spare_ = 0;
  return true;
}

void LoopBudget::Give(std::size_t n) {
  if (n > kMostSpare) return shared_.Give(n);
  spare_ += n;
  if (std::exchange(return_posted_, true)) return;
  asio::post(io_, [this] {
    return_posted_ = false;
    if (spare_ > 0) shared_.Give(std::exchange(spare_, 0));
  });
}

Worker::Worker(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
Worker::~Worker() = default;

void Serve(const std::shared_ptr<Worker>& worker, Socket socket) {
  std::make_shared<Connection>(worker, std::move(socket))->Start();
}

void Sweep(Worker& worker, Clock::time_point now) {
  for (auto& connection : worker.connections) connection.CheckTime(now);
}

std::size_t CloseAll(Worker& worker) {
  std::size_t handling = 0;
  for (auto& connection : worker.connections) {
    if (connection.Handling()) ++handling;
    connection.Abort();
  }
  return handling;
}

void CloseIdle(Worker& worker, std::size_t most) {
  for (auto& connection : worker.connections) {
    if (most == 0) return;
    if (!connection.Idle()) continue;
    connection.Close();
    --most;
  }
}

}  // namespace platform::http::detail
