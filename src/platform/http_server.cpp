// The server's transport: listener, per-connection thread, request reading
// with limits and timeouts, reply writing, and the per-request catch.
#include "platform/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/console.hpp"
#include "platform/mime.hpp"
#include "platform/panic.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string Response::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

std::string HttpDate(std::time_t t) {
  // Every reply carries one; a thread formats each second once.
  thread_local std::time_t cached_time = -1;
  thread_local std::string cached_text;
  if (t != cached_time) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_text = buf;
    cached_time = t;
  }
  return cached_text;
}

namespace {

//---------------------------------------------------------------------------
// A blocking-style stream over a non-blocking socket: every read or write
// that moves no byte for `timeout` fails with beast::error::timeout. Asio's
// own synchronous operations have no timeouts, and one io_context per
// connection thread would cost descriptors for each held request.

class TimedStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TimedStream(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Waits until the peer sends something; false on timeout or error.
  bool WaitReadable() { return Wait(POLLIN); }
  // Waits until the socket takes more bytes; false on timeout or error.
  bool WaitWritable() { return Wait(POLLOUT); }
  int Handle() { return socket_.native_handle(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!Wait(POLLIN)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!Wait(POLLOUT)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool Wait(short events) {
    pollfd pfd{socket_.native_handle(), events, 0};
    for (;;) {
      const int r = ::poll(&pfd, 1, static_cast<int>(timeout_.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  tcp::socket& socket_;
  std::chrono::milliseconds timeout_{60000};
};

//---------------------------------------------------------------------------

void WriteAll(TimedStream& stream, std::string_view head, std::string_view body, error_code& ec) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  asio::write(stream, buffers, ec);
}

// A file opened for a reply; closed when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Sends all of `bytes` with the given send flags, waiting while the socket
// is full; false when the peer is gone or stalls.
bool SendAll(TimedStream& stream, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(stream.Handle(), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!stream.WaitWritable()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sends [offset, offset + length) of the file straight from the page cache;
// false when the peer is gone or stalls, or the file ends early.
bool SendFileRange(TimedStream& stream, int file, unsigned long long offset, unsigned long long length) {
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t n = ::sendfile(stream.Handle(), file, &at, length);
    if (n > 0) {
      length -= static_cast<unsigned long long>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!stream.WaitWritable()) return false;
    } else {
      return false;  // n == 0: the file shrank under us
    }
  }
  return true;
}

// Writes a reply and reports whether the connection can carry another request.
bool WriteResponse(TimedStream& stream, Response& res, bool head_request, bool keep_alive) {
  // A file with a content type of its own is sent with sendfile(2), without
  // passing through a buffer; one without is read whole, for the sniffer.
  const bool send_file = !res.file.empty() && !res.Header("Content-Type").empty();
  std::optional<OpenFile> file;
  std::string body;
  if (send_file) {
    file.emplace(res.file);
    struct stat st {};
    if (file->Get() < 0 || ::fstat(file->Get(), &st) != 0 ||
        static_cast<unsigned long long>(st.st_size) < res.file_offset + res.file_length) {
      // The file changed under us: better no reply than a wrong one.
      return false;
    }
  } else if (!res.file.empty()) {
    std::ifstream in(res.file, std::ios::binary);
    body.resize(res.file_length);
    in.seekg(static_cast<std::streamoff>(res.file_offset));
    in.read(body.data(), static_cast<std::streamsize>(res.file_length));
    if (static_cast<unsigned long long>(in.gcount()) != res.file_length) {
      return false;  // changed under us, as above
    }
  } else {
    body = std::move(res.body);
  }
  const unsigned long long length = send_file ? res.file_length : body.size();

  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " ";
  head += std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
  head += "\r\n";
  bool has_type = false;
  for (const auto& [key, value] : res.headers) {
    has_type = has_type || beast::iequals(key, "Content-Type");
    head += key + ": " + value + "\r\n";
  }
  const bool no_body_status = res.status == 304 || res.status == 204 || (res.status >= 100 && res.status < 200);
  if (!has_type && !body.empty() && !no_body_status) {
    head += "Content-Type: " + mime::Sniff(body) + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "Date: " + HttpDate() + "\r\n";
  if (!no_body_status) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";

  const bool omit = head_request || res.omit_body || no_body_status;
  if (send_file && !omit) {
    // MSG_MORE lets the head share its packet with the file's first bytes.
    return SendAll(stream, head, MSG_MORE) && SendFileRange(stream, file->Get(), res.file_offset, length) &&
           keep_alive;
  }
  if (omit) body.clear();
  error_code ec;
  WriteAll(stream, head, body, ec);
  return !ec && keep_alive;
}

// A reply of the server's own, after which the connection is closed; the
// body defaults to the status line's text.
void WriteError(TimedStream& stream, unsigned status, std::string text = {}) {
  const std::string status_text =
      std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  if (text.empty()) text = status_text;
  const std::string reply = "HTTP/1.1 " + status_text +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                            "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  error_code ec;
  WriteAll(stream, reply, {}, ec);
}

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

void ReportPanic(const std::string& peer, const std::string& what, const std::string& trace) {
  console::WriteError(LocalTimestamp() + " http: panic serving " + peer + ": " + what + "\n" + trace);
}

std::string PeerOf(const tcp::socket& socket) {
  error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" + std::to_string(endpoint.port());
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

//---------------------------------------------------------------------------

constexpr std::size_t kReadBuffer = 4096;

struct Connection {
  tcp::socket socket;
  const Handler& handler;
  const Limits& limits;
};

void Serve(Connection& conn) {
  error_code ec;
  conn.socket.non_blocking(true, ec);
  conn.socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = PeerOf(conn.socket);
  TimedStream stream(conn.socket);
  beast::flat_buffer buffer;
  // Room for a whole usual request, so that one read takes it: the buffer
  // would otherwise start at 512 bytes and split most webhook posts in two.
  buffer.reserve(kReadBuffer);

  for (;;) {
    // Between requests a connection may stay silent for the idle limit; once
    // a request has begun, each read must make progress within the stall limit.
    if (buffer.size() == 0) {
      stream.SetTimeout(conn.limits.idle);
      if (!stream.WaitReadable()) return;
    }
    stream.SetTimeout(conn.limits.stall);

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(conn.limits.header));
    parser.body_limit(conn.limits.body);
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec == bhttp::error::header_limit) return WriteError(stream, 431);
    if (ec == bhttp::error::body_limit) return WriteError(stream, 413, TooLarge(conn.limits));
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::connection_reset) {
      return;
    }
    if (ec) return WriteError(stream, 400);

    Request req;
    const auto& header = parser.get();
    req.method = header.method();
    req.method_text = std::string(header.method_string());
    req.target = std::string(header.target());
    req.peer = peer;
    if (!SplitTarget(req)) return WriteError(stream, 400);

    // Clients that wait for permission before sending a body get it here.
    if (beast::iequals(header[bhttp::field::expect], "100-continue") && !parser.is_done()) {
      WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n", {}, ec);
      if (ec) return;
    }
    bool body_complete = true;
    if (!parser.is_done()) {
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) return WriteError(stream, 413, TooLarge(conn.limits));
      if (ec) {
        body_complete = false;
        req.body_error = Error(ec == bhttp::error::partial_message || ec == asio::error::eof
                                   ? "unexpected EOF"
                                   : ec.message());
      }
    }
    const bool keep_alive = body_complete && parser.get().keep_alive();
    auto message = parser.release();
    req.headers = std::move(message.base());
    req.body = std::move(message.body());

    Response res;
    try {
      res = conn.handler(req);
    } catch (const Panic& panic) {
      std::ostringstream trace;
      trace << panic.Trace();
      ReportPanic(peer, panic.what(), trace.str());
      return;
    } catch (const std::exception& e) {
      std::ostringstream trace;
      trace << boost::stacktrace::stacktrace();
      ReportPanic(peer, e.what(), trace.str());
      return;
    }
    if (!WriteResponse(stream, res, req.method == bhttp::verb::head, keep_alive)) return;
  }
}

// What a connection thread gets; the handler and limits are shared so that
// they outlive the listener when it returns while connections are served.
struct ThreadStart {
  tcp::socket socket;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<const Limits> limits;
};

void* RunConnection(void* arg) {
  // sendfile(2) has no MSG_NOSIGNAL: a peer gone mid-file must give EPIPE on
  // this thread rather than end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  const auto handler = start->handler;
  const auto limits = start->limits;
  Connection conn{std::move(start->socket), *handler, *limits};
  start.reset();
  try {
    Serve(conn);
  } catch (const std::exception& e) {
    console::WriteError(LocalTimestamp() + " http: connection error: " + e.what() + "\n");
  }
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_both, ec);
  conn.socket.close(ec);
  return nullptr;
}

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

Error ListenAndServe(unsigned short port, Handler handler_in, Limits limits_in) {
  const auto handler = std::make_shared<const Handler>(std::move(handler_in));
  const auto limits = std::make_shared<const Limits>(limits_in);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  error_code ec;

  // All interfaces: the IPv6 wildcard accepting IPv4 too, else IPv4 alone.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acceptor = tcp::acceptor(io);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error(where + "socket: " + SystemText(ec));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(where + "bind: " + SystemText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + SystemText(ec));

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, limits->thread_stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      if (!Transient(ec)) {
        pthread_attr_destroy(&attr);
        return Error("accept tcp :" + std::to_string(port) + ": " + SystemText(ec));
      }
      // Out of descriptors or memory: wait a little and try again.
      std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    auto* start = new ThreadStart{std::move(socket), handler, limits};
    pthread_t thread;
    if (pthread_create(&thread, &attr, RunConnection, start) != 0) {
      delete start;  // closes the socket: no thread for it now
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace platform::http
