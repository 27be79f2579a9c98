// One connection of the HTTP server: request reading with limits, the
// per-request catch, deferred handlers on threads of their own, and reply
// writing (sendfile for files).
#include "platform/http_connection.hpp"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/stacktrace.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <ctime>
#include <optional>
#include <sstream>

#include "platform/console.hpp"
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
// would otherwise start at 512 bytes and split most webhook posts in two.
constexpr std::size_t kReadBuffer = 4096;
constexpr auto kThreadRetry = std::chrono::milliseconds(10);

std::string TooLarge(const Limits& limits) {
  return "request body too large: the limit is " + std::to_string(limits.body >> 20) + " MiB\n";
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The error text may quote a peer (a gateway's reply, a redirect target) and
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

std::string PeerOf(const tcp::socket& socket) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" +
           std::to_string(endpoint.port());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Fills path and query from the request target; false when it is not a
// target this server understands. Only the path must be well formed: the
// query is passed on as sent, for the handler to read as it sees fit.
bool SplitTarget(Request& req) {
  std::string_view target = req.target;
  std::string_view query;
  if (const auto mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  req.query = std::string(query);
  if (auto origin = boost::urls::parse_origin_form(target)) {
    req.path = origin->path();
    return true;
  }
  if (auto absolute = boost::urls::parse_absolute_uri(target)) {
    req.path = absolute->path();
    if (req.path.empty()) req.path = "/";
    return true;
  }
  return false;
}

std::string StatusLine(unsigned status) {
  return std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

// A reply ready to go: its head, then either its body or a range of a file.
struct Outgoing {
  std::string head;
  std::string body;
  std::shared_ptr<const OpenFile> file;
  off_t file_at = 0;
  unsigned long long file_left = 0;
  std::size_t sent = 0;  // of head and body
};

// Turns a handler's response into the bytes to send; false when the file it
// names has shrunk under us, for which no reply is better than a wrong one.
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
  head += StatusLine(res.status);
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
  head += "Date: " + HttpDate() + "\r\n";
  if (!no_body_status) head += "Content-Length: " + std::to_string(length) + "\r\n";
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
  if (text.empty()) text = StatusLine(status);
  out.head = "HTTP/1.1 " + StatusLine(status) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
             "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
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

class Connection : public std::enable_shared_from_this<Connection>, public ConnectionHook {
 public:
  Connection(std::shared_ptr<Worker> worker, tcp::socket socket)
      : worker_(std::move(worker)), limits_(worker_->shared->limits), socket_(std::move(socket)) {}

  ~Connection() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    peer_ = PeerOf(socket_);
    worker_->connections.push_back(*this);
    NextRequest();
  }

  // Called by the sweep: closes the connection when it has been silent past
  // its limit. A request being handled is not timed.
  void CheckTime(Clock::time_point now) {
    const bool late = (phase_ == Phase::kIdle && now - mark_ > limits_.idle) ||
                      (phase_ == Phase::kActive && now - mark_ > limits_.stall);
    if (!late) return;
    timed_out_ = true;
    error_code ec;
    socket_.cancel(ec);  // the pending read or wait ends with an error
  }

 private:
  enum class Phase { kIdle, kActive, kHandling };

  void NextRequest() {
    parser_.emplace();
    parser_->eager(true);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header));
    parser_->body_limit(limits_.body);
    header_seen_ = false;
    req_.peer = peer_;  // the rest of req_ was emptied after the last handler
    if (buffer_.capacity() == 0) buffer_.reserve(kReadBuffer);
    Read();
  }

  void Read() {
    // Between requests a connection may stay silent for the idle limit; once
    // a request has begun, each read must make progress within the stall limit.
    phase_ = buffer_.size() == 0 && !parser_->got_some() ? Phase::kIdle : Phase::kActive;
    mark_ = Clock::now();
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (timed_out_) ec = beast::error::timeout;
    if (ec) return ReadFailed(ec);
    if (!parser_->is_header_done()) return Read();
    if (!header_seen_) {
      header_seen_ = true;
      if (!HeaderArrived()) return;
    }
    if (!parser_->is_done()) return Read();
    Handle(true);
  }

  void ReadFailed(error_code ec) {
    if (ec == bhttp::error::header_limit) return SendError(431);
    if (ec == bhttp::error::body_limit) return SendError(413, TooLarge(limits_));
    if (!parser_->is_header_done()) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return;  // gone, or silent too long: closed without a word
      }
      return SendError(400);
    }
    // The body broke off: the handler hears of it and the connection closes.
    req_.body_error = Error(ec == bhttp::error::partial_message || ec == asio::error::eof
                                ? "unexpected EOF"
                                : ec.message());
    Handle(false);
  }

  // Fills the request's line from the header; false when this connection
  // continues on its own (an error reply, or an interim 100 being sent).
  bool HeaderArrived() {
    const auto& header = parser_->get();
    req_.method = header.method();
    req_.method_text = std::string(header.method_string());
    req_.target = std::string(header.target());
    if (!SplitTarget(req_)) {
      SendError(400);
      return false;
    }
    // Clients that wait for permission before sending a body get it here.
    if (beast::iequals(header[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      out_.emplace();
      out_->head = "HTTP/1.1 100 Continue\r\n\r\n";
      after_send_ = AfterSend::kReadOn;
      Send();
      return false;
    }
    return true;
  }

  void Handle(bool body_complete) {
    keep_alive_ = body_complete && parser_->get().keep_alive();
    head_request_ = req_.method == bhttp::verb::head;
    auto message = parser_->release();
    req_.headers = std::move(message.base());
    req_.body = std::move(message.body());
    parser_.reset();

    Response res;
    const bool ok = Guarded(peer_, [&] { res = worker_->shared->handler(req_); });
    req_ = Request{};
    if (!ok) return;  // reported; the connection closes without a reply
    if (res.deferred) return Defer(std::move(res.deferred));
    Reply(std::move(res));
  }

  //-------------------------------------------------------------------------
  // Deferred handlers: a thread each, so that a dialogue's minute of pauses
  // holds up nobody else.

  struct Job {
    std::shared_ptr<Connection> connection;
    std::function<Response()> work;
  };

  void Defer(std::function<Response()> work) {
    phase_ = Phase::kHandling;
    // A held request keeps no read buffer; the next request gets a new one.
    if (buffer_.size() == 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    StartJob(std::make_unique<Job>(Job{shared_from_this(), std::move(work)}));
  }

  void StartJob(std::unique_ptr<Job> job) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, limits_.thread_stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attr, RunJob, job.get());
    pthread_attr_destroy(&attr);
    if (!failed) {
      job.release();  // the thread owns it now
      return;
    }
    // Out of threads for the moment: the request waits rather than being lost.
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), kThreadRetry);
    timer->async_wait([timer, job = std::shared_ptr<Job>(std::move(job))](error_code) mutable {
      auto connection = job->connection;
      connection->StartJob(std::make_unique<Job>(std::move(*job)));
    });
  }

  static void* RunJob(void* arg) {
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    auto connection = std::move(job->connection);
    Response res;
    const bool ok = Guarded(connection->peer_, [&] { res = job->work(); });
    job.reset();
    // Back to the worker's thread, which alone touches the connection; the
    // connection is also released there.
    auto executor = connection->socket_.get_executor();
    asio::post(executor, [connection = std::move(connection), res = std::move(res), ok]() mutable {
      if (ok) connection->Reply(std::move(res));
    });
    return nullptr;
  }

  //-------------------------------------------------------------------------
  // Writing

  void Reply(Response res) {
    out_.emplace();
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
    phase_ = Phase::kActive;
    mark_ = Clock::now();
    switch (SendSome(socket_.native_handle(), *out_)) {
      case Sent::kAll:
        out_.reset();
        if (after_send_ == AfterSend::kNextRequest) return NextRequest();
        if (after_send_ == AfterSend::kReadOn) return Read();
        return;
      case Sent::kWouldBlock:
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (ec || self->timed_out_) return;
          self->Send();
        });
        return;
      case Sent::kFailed:
        return;
    }
  }

  enum class AfterSend { kNextRequest, kReadOn, kClose };

  std::shared_ptr<Worker> worker_;
  const Limits& limits_;
  tcp::socket socket_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  bool header_seen_ = false;
  bool keep_alive_ = false;
  bool head_request_ = false;
  std::optional<Outgoing> out_;
  AfterSend after_send_ = AfterSend::kClose;
  Phase phase_ = Phase::kIdle;
  Clock::time_point mark_ = Clock::now();
  bool timed_out_ = false;
};

Worker::Worker(std::shared_ptr<const Shared> s) : shared(std::move(s)) {}
Worker::~Worker() = default;

void Serve(const std::shared_ptr<Worker>& worker, tcp::socket socket) {
  std::make_shared<Connection>(worker, std::move(socket))->Start();
}

void Sweep(Worker& worker, Clock::time_point now) {
  for (auto& connection : worker.connections) connection.CheckTime(now);
}

}  // namespace platform::http::detail
