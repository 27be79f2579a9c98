// The stand-in gateway: a blocking accept loop and one thread per connection.
// Tests run it in-process; tools/fake_gateway.cpp makes it the program the
// demo and the bench start.
#include "support/fake_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <stdexcept>

namespace support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

//---------------------------------------------------------------------------
// Records

std::string GatewayRequest::Header(const std::string& lower_case_name) const {
  // The name must already be in lower case, as Serve stores the keys; "Authorization" would find
  // nothing. A missing header and an empty one both give "".
  const auto it = headers.find(lower_case_name);
  return it == headers.end() ? "" : it->second;
}

std::optional<std::string> GatewayRequest::Query(const std::string& name) const {
  size_t start = 0;
  // The bound is inclusive so that an empty last pair is still looked at. With "a=1&b" the pairs
  // start at 0 and 4, then start becomes 6, past the size of 5, and the loop ends before substr
  // could throw.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // The first match wins, and only the first "=" splits: "k=a=b" gives "a=b". A bare "k" gives
    // "", unlike a missing name, which gives nullopt. Percent escapes stay as they were sent.
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return std::nullopt;
}

GatewayAnswer GatewayAnswer::Json(std::string body, unsigned status) {
  return {status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body), false, ""};
}

GatewayAnswer GatewayAnswer::Redirect(std::string location, unsigned status) {
  return {status, {{"Location", std::move(location)}}, "", false, ""};
}

// The status of 0 never reaches the wire: Serve tests drop before it builds a reply.
GatewayAnswer GatewayAnswer::Drop() { return {0, {}, "", true, ""}; }

GatewayAnswer GatewayAnswer::Raw(std::string bytes) { return {0, {}, "", false, std::move(bytes)}; }

GatewayAnswer GatewayAnswer::Trickle(std::string at_once, std::string trickled,
                                     std::chrono::milliseconds interval) {
  // The opening bytes travel in raw. Serve tests trickled before raw, so they may be empty and the
  // answer is still trickled.
  GatewayAnswer answer = Raw(std::move(at_once));
  answer.trickled = std::move(trickled);
  answer.trickle = interval;
  return answer;
}

boost::beast::http::response<boost::beast::http::string_body> GatewayAnswer::Reply(bool keep_alive) const {
  boost::beast::http::response<boost::beast::http::string_body> reply;
  reply.version(11);
  reply.result(status);
  // insert adds a field where set would replace it, so a header listed twice is sent twice.
  for (const auto& [name, value] : headers) reply.insert(name, value);
  reply.body() = body;
  reply.keep_alive(keep_alive);
  // This must follow the body: it derives Content-Length from it, and without that length a client
  // on a kept-alive connection could not tell where the reply ends.
  reply.prepare_payload();
  return reply;
}

std::string JsonString(const std::string& body, const char* key) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  // Malformed JSON, a body that is no object, a missing key and a value that is no string all end
  // as "", so a caller cannot tell them apart.
  if (ec || !value.is_object()) return {};
  const auto* member = value.get_object().if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->get_string()) : std::string();
}

//---------------------------------------------------------------------------
// Setup and teardown

FakeGateway::FakeGateway(unsigned short port) {
  // Close-on-exec keeps a program started by the test from inheriting the listener and holding its
  // port open.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake gateway: socket");
  // Address reuse lets a new instance bind a fixed port while connections of an earlier one are
  // still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake gateway: cannot listen on port " + std::to_string(port));
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last: the thread uses the listening socket at once, and a constructor that throws
  // earlier leaves no running thread behind.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeGateway::~FakeGateway() {
  // Set before the shutdown, so that AcceptLoop takes the failing accept for a stop and does not
  // try again.
  stopping_ = true;
  // shutdown wakes the threads blocked in accept and read.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no session can be added to the lists collected below, and nothing
  // uses the listening descriptor when it is closed.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without the lock: each session takes
    // the mutex as it ends, and joining under it would deadlock.
    sessions.swap(sessions_);
  }
  // A trickling session looks at stopping_ between bytes, so this may wait for about one trickle
  // interval.
  for (auto& t : sessions) t.join();
}

std::string FakeGateway::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGateway::SetScenario(Scenario scenario) {
  std::lock_guard lock(mutex_);
  // Answer copies the scenario for each request, so one already being answered goes on with the
  // old scenario.
  scenario_ = std::move(scenario);
}

void FakeGateway::SetAvatarMethod(AvatarMethod method) {
  std::lock_guard lock(mutex_);
  avatar_method_ = method;
}

void FakeGateway::KeepRecords(bool keep) {
  std::lock_guard lock(mutex_);
  // Turning this off adds no more records but leaves those already kept.
  keep_records_ = keep;
}

void FakeGateway::OnRequest(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

//---------------------------------------------------------------------------
// Serving

void FakeGateway::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const int connection = ++connections_;
    std::lock_guard lock(mutex_);
    // Checked again because the stop may have begun after accept returned; such a connection is
    // closed without a session.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered under the same lock that starts the thread, so Serve cannot remove the descriptor
    // before it is in the list.
    open_fds_.push_back(fd);
    sessions_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void FakeGateway::Serve(int fd, int connection) {
  // Never run: the socket needs a context, but every call on it here blocks this connection's own
  // thread.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  // Kept across requests, since a read may take in the first bytes of the next one.
  boost::beast::flat_buffer buffer;
  while (!ec) {
    bhttp::request<bhttp::string_body> message;
    // A client that closes and the shutdown at teardown both surface here as an error, which ends
    // the session.
    bhttp::read(socket, buffer, message, ec);
    if (ec) break;

    GatewayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (auto url = boost::urls::parse_uri_reference(request.target); url) {
      request.path = std::string(url->encoded_path());
      request.query = std::string(url->encoded_query());
    }
    for (const auto& field : message) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // A header that is repeated keeps its last value.
      request.headers[name] = std::string(field.value());
    }
    request.body = message.body();
    // Taken before Answer, so a scenario that sleeps does not shift the arrival time.
    request.time = std::chrono::steady_clock::now();
    request.connection = connection;

    const GatewayAnswer answer = Answer(request);
    if (answer.drop) break;
    if (!answer.trickled.empty()) {
      asio::write(socket, asio::buffer(answer.raw), ec);
      // The pause follows every byte, the last included: 10 bytes at 100 ms hold the connection
      // for about a second.
      for (std::size_t i = 0; i < answer.trickled.size() && !ec && !stopping_; ++i) {
        asio::write(socket, asio::buffer(&answer.trickled[i], 1), ec);
        std::this_thread::sleep_for(answer.trickle);
      }
      break;
    }
    if (!answer.raw.empty()) {
      asio::write(socket, asio::buffer(answer.raw), ec);
      break;
    }
    // The request decides whether the connection stays open; the loop then reads the next request
    // from the same socket.
    auto reply = answer.Reply(message.keep_alive());
    bhttp::write(socket, reply, ec);
    if (!message.keep_alive()) break;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // The descriptor is closed under the lock so that teardown never shuts
  // down a number that has been reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  socket.close(ec);
}

GatewayAnswer FakeGateway::Answer(const GatewayRequest& request) {
  Scenario scenario;
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    // The callbacks are copied here and called after the lock is released, so they may use
    // Requests() or SetScenario() without deadlocking, and a slow one does not hold up other
    // connections.
    observer = observer_;
    if (keep_records_) requests_.push_back(request);
    if (keep_records_ && request.path == "/chat/send/text") {
      SentText sent;
      sent.time = request.time;
      boost::system::error_code ec;
      const boost::json::value body = boost::json::parse(request.body, ec);
      if (!ec && body.is_object()) {
        const auto text = [](const boost::json::object& o, const char* key) {
          const auto* v = o.if_contains(key);
          return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
        };
        const auto& o = body.get_object();
        sent.recipient = text(o, "Phone");
        sent.body = text(o, "Body");
        sent.id = text(o, "Id");
        if (const auto* c = o.if_contains("ContextInfo"); c != nullptr && c->is_object()) {
          sent.stanza_id = text(c->get_object(), "StanzaId");
          sent.participant = text(c->get_object(), "Participant");
        }
      }
      // A send whose body is not a JSON object is recorded too, with empty texts, so Sent() still
      // counts it.
      sent_.push_back(std::move(sent));
    }
    scenario = scenario_;
  }
  // Waiters wake before the answer is chosen or written: WaitForRequests returning true means the
  // request arrived, not that the client has its reply.
  changed_.notify_all();
  if (observer) observer(request);
  if (scenario) {
    if (auto answer = scenario(request)) return *answer;
  }
  return DefaultAnswer(request);
}

GatewayAnswer FakeGateway::DefaultAnswer(const GatewayRequest& request) const {
  AvatarMethod avatar_method;
  {
    std::lock_guard lock(mutex_);
    avatar_method = avatar_method_;
  }
  return DefaultAnswerAt(request, URL(), avatar_method);
}

GatewayAnswer FakeGateway::DefaultAnswerAt(const GatewayRequest& request, const std::string& url,
                                           AvatarMethod avatar_method) {
  // The path alone decides here; of the default answers only the avatar's depends on the method.
  if (request.path == "/chat/send/text") {
    return GatewayAnswer::Json(
        R"({"code":200,"data":{"Details":"Sent","Id":"3EB0C127D7BACC83D6A1","Timestamp":"2026-12-15T07:30:00Z"},"success":true})");
  }
  if (request.path == "/user/avatar") {
    // The gateway's router answers another method with an empty 405.
    if (request.method != (avatar_method == AvatarMethod::kPostOnly ? "POST" : "GET")) {
      return {405, {}, "", false, ""};
    }
    return GatewayAnswer::Json(
        R"({"code":200,"data":{"DirectPath":"/v/t61.24694-24/avatar","ID":"1722003377","Type":"image","URL":")" +
        url + R"(/pictures/avatar.jpg"},"success":true})");
  }
  if (request.path == "/user/contacts") {
    return GatewayAnswer::Json(
        R"({"code":200,"data":{"5215511111111@s.whatsapp.net":{"BusinessName":"","FirstName":"Ana","Found":true,"FullName":"Ana Ruiz","PushName":"Ana"},)"
        R"("5215522222222@s.whatsapp.net":{"BusinessName":"Fletes SA","FirstName":"","Found":true,"FullName":"","PushName":"Fletes"}},"success":true})");
  }
  // A prefix test: any name under "/pictures/" gets the same bytes.
  if (request.path.rfind("/pictures/", 0) == 0) {
    return {200, {{"Content-Type", "image/jpeg"}}, Picture(), false, ""};
  }
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n", false, ""};
}

const std::string& FakeGateway::Picture() {
  // JPEG start and end markers around a JFIF header and some bytes,
  // including a NUL, so that text handling of the body would show.
  static const std::string picture = [] {
    // The length is given because the literal holds NULs, at the first of which the string would
    // otherwise end. The whole picture is 20 + 600 + 2 = 622 bytes.
    std::string p("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    for (int i = 0; i < 600; ++i) p.push_back(static_cast<char>((i * 37) & 0xFF));
    p.append("\xFF\xD9");
    return p;
  }();
  return picture;
}

//---------------------------------------------------------------------------
// What was received

std::vector<GatewayRequest> FakeGateway::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<GatewayRequest> FakeGateway::Requests(const std::string& path) const {
  std::vector<GatewayRequest> matching;
  for (auto& r : Requests()) {
    // Moving is fine here because the loop runs over the copy that Requests() returned, not over
    // the records.
    if (r.path == path) matching.push_back(std::move(r));
  }
  return matching;
}

std::vector<SentText> FakeGateway::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeGateway::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is of all requests recorded since the start, so those that came before the call
  // satisfy it at once. On a timeout the result is false.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeGateway::WaitForSent(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

void ClearProxyEnvironment() {
  // Environment names are case-sensitive, so both spellings are removed; programs started
  // afterwards inherit the environment without them.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
}

}  // namespace support
