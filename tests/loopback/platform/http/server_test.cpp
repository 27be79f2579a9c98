// The server's transport on a port of its own, with short time limits:
// deferred replies, connections that stay silent or send too slowly,
// failures inside deferred work, the head check, the caps on open
// connections and on held requests, and large bodies handled off the loop.
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/panic.hpp"
#include "support/service.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// A client connection: sends bytes, reads until the server closes or the
// deadline passes.
class Client {
 public:
  friend int FdOf(const Client& client) { return client.fd_; }
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // True once the server has closed the connection (nothing more to read).
  bool ClosedByServer(std::chrono::milliseconds limit) {
    bool closed = false;
    Receive(limit, closed);
    return closed;
  }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // Everything received until the server closes (closed = true) or the
  // time is up (closed = false), or until `until` appears in it.
  std::string Receive(std::chrono::milliseconds limit, bool& closed, const std::string& until = "") {
    return ReceiveUntil(limit, closed, [&](const std::string& got) {
      return !until.empty() && got.find(until) != std::string::npos;
    });
  }

  // One reply whose body is `body` bytes long, head and body, then what
  // follows it up to `then` at the end (the next reply's end; nothing when
  // empty), or what came of it before the server closed (closed = true) or
  // the time was up.
  std::string ReceiveReply(std::size_t body, std::chrono::milliseconds limit, bool& closed,
                           const std::string& then = "") {
    return ReceiveUntil(limit, closed, [&](const std::string& got) {
      const auto head_end = got.find("\r\n\r\n");
      return head_end != std::string::npos && got.size() >= head_end + 4 + body + then.size() &&
             got.ends_with(then);
    });
  }

 private:
  // What came until `done` says it is enough, the server closed, or the
  // time was up.
  template <class Done>
  std::string ReceiveUntil(std::chrono::milliseconds limit, bool& closed, Done done) {
    std::string got;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(got)) return got;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char buf[1 << 16];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_;
  bool connected_ = false;
};

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

constexpr std::size_t kLargeReply = 32u << 20;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Starts a server that never returns on a port of its own; returns the port.
unsigned short StartServer(http::Handler handler, http::Limits limits, http::WorkerStart worker_start = {}) {
  const unsigned short port = support::FreePort();
  std::thread([=] { http::ListenAndServe(port, handler, limits, {}, {}, worker_start); }).detach();
  for (int i = 0; i < 200 && !Client(port).Connected(); ++i) std::this_thread::sleep_for(10ms);
  return port;
}

// Waits (up to a generous limit) until the condition holds; false if it never did.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// One server for the whole suite (it never returns): 1-second limits, so
// that a silent connection is closed within about two seconds, and a single
// event loop, which deferred work must never hold.
class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = support::FreePort();
    http::Limits limits;
    limits.idle = 1s;
    limits.head = 1s;
    limits.body_grace = 1s;
    limits.stall = 1s;
    limits.workers = 1;
    std::thread([limits] {
      http::ListenAndServe(port_, [](const http::Request& r) {
        http::Response res;
        if (r.path == "/fast") res.body = "fast";
        if (r.path == "/slow") {
          // Longer than both limits: a deferred reply is not timed.
          res.deferred = []() -> boost::asio::awaitable<http::Response> {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 2500ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
            http::Response late;
            late.body = "slow";
            co_return late;
          };
        }
        if (r.path == "/boom") {
          res.deferred = []() -> boost::asio::awaitable<http::Response> {
            throw platform::Panic("deferred work failed");
            co_return http::Response{};
          };
        }
        if (r.path == "/checked") res.body = "handled " + r.body;
        // More than the sockets on both sides take in at once.
        if (r.path == "/large") res.body.assign(kLargeReply, 'x');
        return res;
      }, limits, [](const http::Request& head) -> std::optional<http::Response> {
        if (head.path != "/checked" || head.query == "pass") return std::nullopt;
        http::Response refusal;
        refusal.status = 401;
        refusal.body = "refused with " + std::to_string(head.body.size()) + " body bytes";
        return refusal;
      });
    }).detach();
    for (int i = 0; i < 200 && !Client(port_).Connected(); ++i) std::this_thread::sleep_for(10ms);
  }
  static unsigned short port_;
};
unsigned short ServerTest::port_ = 0;

TEST_F(ServerTest, DeferredReplyHoldsUpNoOtherConnection) {
  std::atomic<bool> slow_done = false;
  auto slow = std::async(std::launch::async, [&] {
    Client client(port_);
    client.Send(Get("/slow"));
    bool closed = false;
    std::string reply = client.Receive(10s, closed, "slow");
    slow_done = true;
    return reply;
  });
  std::this_thread::sleep_for(200ms);  // the slow request is being handled

  // Another connection, and a second request on it, are answered meanwhile.
  Client client(port_);
  bool closed = false;
  for (int i = 0; i < 2; ++i) {
    client.Send(Get("/fast"));
    const std::string reply = client.Receive(5s, closed, "fast");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_FALSE(slow_done);
  }
  const std::string reply = slow.get();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nslow")) << reply;
}

// Requests sent in a row, more of them than one read of the server takes
// in: each is answered, in order, on the same connection.
TEST_F(ServerTest, RequestsSentInARowAreEachAnswered) {
  constexpr std::size_t kRequests = 400;
  std::string all;
  for (std::size_t i = 0; i < kRequests; ++i) all += Get(i + 1 < kRequests ? "/fast" : "/checked?pass");
  Client client(port_);
  client.Send(all);
  bool closed = false;
  const std::string replies = client.Receive(10s, closed, "handled ");
  EXPECT_FALSE(closed);
  EXPECT_EQ(Count(replies, "HTTP/1.1 200 OK\r\n"), kRequests);
  EXPECT_EQ(Count(replies, "\r\n\r\nfast"), kRequests - 1);
  EXPECT_TRUE(replies.ends_with("\r\n\r\nhandled ")) << replies.substr(replies.size() - 200);
}

// A reply larger than the sockets take waits for the client to read on:
// read late, it comes whole and the connection goes on; never read, the
// connection is closed once the reply has stalled past its limit.
TEST_F(ServerTest, LargeRepliesWaitForTheClientWithinTheStallLimit) {
  const struct {
    const char* name;
    std::chrono::milliseconds before_reading;
    bool whole;
  } cases[] = {
      {"read late", 300ms, true},
      {"not read past the limit", 4s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(Get("/large"));
    std::this_thread::sleep_for(c.before_reading);
    // The next request is sent while the reply still waits: sent once the
    // reply had been read, it would race the 1 s idle limit, which counts
    // from the reply's last write, on a busy machine.
    if (c.whole) client.Send(Get("/fast"));
    bool closed = false;
    const std::string reply = client.ReceiveReply(kLargeReply, 10s, closed, c.whole ? "\r\n\r\nfast" : "");
    const auto head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, head_end);
    const auto body_start = reply.begin() + static_cast<std::ptrdiff_t>(head_end) + 4;
    if (c.whole) {
      EXPECT_FALSE(closed);
      ASSERT_GE(reply.size(), head_end + 4 + kLargeReply);
      EXPECT_EQ(std::count(body_start, body_start + static_cast<std::ptrdiff_t>(kLargeReply), 'x'), kLargeReply);
      const std::string next = reply.substr(head_end + 4 + kLargeReply);
      EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
      EXPECT_TRUE(next.ends_with("\r\n\r\nfast")) << next;
    } else {
      EXPECT_TRUE(closed);
      const std::size_t body = reply.size() - head_end - 4;
      EXPECT_EQ(std::count(body_start, reply.end(), 'x'), body);
      EXPECT_LT(body, kLargeReply);
    }
  }
}

TEST_F(ServerTest, SilentConnectionsAreClosed) {
  struct Case {
    const char* name;
    std::string sent;
    std::string reply_ends;  // "": no byte comes back
  };
  const Case cases[] = {
      {"idle before any request", "", ""},
      {"idle after a request", Get("/fast"), "fast"},
      {"stalled within the head", "GET /fast HTTP/1.1\r\nHo", ""},
      // The handler hears that the body broke off, and its reply ends the connection.
      {"stalled within the body", "POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", "fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    if (!c.sent.empty()) client.Send(c.sent);
    bool closed = false;
    const std::string reply = client.Receive(6s, closed);
    EXPECT_TRUE(closed);
    if (c.reply_ends.empty()) {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_TRUE(reply.ends_with(c.reply_ends)) << reply;
    }
  }
}

TEST_F(ServerTest, BodiesBelowTheLeastRateAreCutAfterTheGrace) {
  // 1 s of grace and a second for each 1,024 bytes: 100 bytes a second
  // falls behind at once, 4,000 bytes a second stays ahead for the 2 s the
  // body takes.
  const struct {
    const char* name;
    int bytes_per_tick;  // ticks of 100 ms
    bool cut;
  } cases[] = {
      {"10 bytes every 100 ms", 10, true},
      {"400 bytes every 100 ms", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    const int length = 8000;
    client.Send("POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    bool closed = false;
    std::string reply;
    for (int sent = 0; sent < length && !closed; sent += c.bytes_per_tick) {
      const int n = std::min(c.bytes_per_tick, length - sent);
      if (::send(FdOf(client), std::string(n, 'x').data(), n, MSG_NOSIGNAL) != n) break;
      reply += client.Receive(100ms, closed);
    }
    reply += client.Receive(3s, closed, "fast");
    EXPECT_TRUE(reply.ends_with("fast")) << reply;  // the handler hears of a cut body, too
    EXPECT_EQ(reply.find("Connection: close") != std::string::npos, c.cut) << reply;
  }
}

TEST_F(ServerTest, HeadCheckRefusesBeforeTheBodyIsRead) {
  const struct {
    const char* name;
    std::string target;
    std::string reply_ends;
  } cases[] = {
      {"refused", "/checked", "refused with 0 body bytes"},
      {"passed", "/checked?pass", "handled abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // The head alone: a refusal does not wait for the body.
    client.Send("POST " + c.target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n");
    bool closed = false;
    std::string reply = client.Receive(300ms, closed, "refused");
    client.Send("abc");
    reply += client.Receive(3s, closed, c.reply_ends);
    EXPECT_TRUE(reply.ends_with(c.reply_ends)) << reply;
  }
}

TEST_F(ServerTest, FailureInDeferredWorkClosesOnlyItsConnection) {
  support::StdoutCapture capture(2);
  Client failing(port_);
  failing.Send(Get("/boom"));
  bool closed = false;
  const std::string reply = failing.Receive(5s, closed);
  const std::string err = capture.Stop();
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(closed);
  EXPECT_NE(err.find(" http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": deferred work failed\n"), std::string::npos) << err;

  Client next(port_);
  next.Send(Get("/fast"));
  EXPECT_TRUE(next.Receive(5s, closed, "fast").ends_with("fast"));
}

//---------------------------------------------------------------------------

// A server that holds two connections at most, with time limits long
// enough not to matter.
class CapTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = support::FreePort();
    http::Limits limits;
    limits.connections = 2;
    limits.workers = 1;
    std::thread([limits] {
      http::ListenAndServe(port_, [](const http::Request&) {
        http::Response res;
        res.body = "fast";
        return res;
      }, limits);
    }).detach();
    for (int i = 0; i < 200; ++i) {
      if (Client(port_).Connected()) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);  // the probes are gone
  }
  static unsigned short port_;
};
unsigned short CapTest::port_ = 0;

TEST_F(CapTest, IdleConnectionsMakeRoomThenNewcomersWait) {
  bool closed = false;
  {
    // Two idle connections fill the cap; a newcomer gets one closed for it.
    Client idle_a(port_), idle_b(port_);
    std::this_thread::sleep_for(200ms);
    Client newcomer(port_);
    newcomer.Send(Get("/"));
    EXPECT_TRUE(newcomer.Receive(3s, closed, "fast").ends_with("fast"));
    EXPECT_TRUE(idle_a.ClosedByServer(1s) || idle_b.ClosedByServer(1s));
  }
  std::this_thread::sleep_for(200ms);

  // Two connections in the middle of a request are not idle: a newcomer
  // waits in the accept queue until one of them is done.
  Client busy_a(port_), busy_b(port_);
  busy_a.Send("GET / HTTP/1.1\r\n");
  busy_b.Send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  Client waiting(port_);
  ASSERT_TRUE(waiting.Connected());  // by the kernel, into the queue
  waiting.Send(Get("/"));
  EXPECT_EQ(waiting.Receive(1s, closed), "");
  EXPECT_FALSE(closed);
  busy_a.Send("Host: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(busy_a.Receive(3s, closed).ends_with("fast"));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(waiting.Receive(3s, closed, "fast").ends_with("fast"));
  EXPECT_FALSE(busy_b.ClosedByServer(100ms));
}

//---------------------------------------------------------------------------

// Deferred work that waits until the test lets it go: each is a timer that
// expires only when cancelled from its own loop.
class Gates {
 public:
  void Began(const std::string& id, boost::asio::any_io_executor executor, boost::asio::steady_timer* gate) {
    std::lock_guard lock(mutex_);
    started_.push_back(id);
    open_[id] = {std::move(executor), gate};
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [executor, gate] = open_.at(id);
    open_.erase(id);
    boost::asio::post(executor, [gate] { gate->cancel(); });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> started_;
  std::map<std::string, std::pair<boost::asio::any_io_executor, boost::asio::steady_timer*>> open_;
};

// A server that holds two requests at most: GET /hold?<id> is held
// that ends when the test releases <id>; GET /fast is answered at once.
class DialogueCapTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::Limits limits;
    limits.held = 2;
    limits.workers = 1;
    port_ = StartServer([](const http::Request& r) {
      http::Response res;
      res.body = "fast";
      if (r.path == "/hold") {
        // The id lives in the lambda, which the coroutine refers to until it ends.
        res.deferred = [id = r.query]() -> boost::asio::awaitable<http::Response> {
          const auto executor = co_await boost::asio::this_coro::executor;
          boost::asio::steady_timer gate(executor, std::chrono::hours(1));
          gates_.Began(id, executor, &gate);
          boost::system::error_code ec;
          co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          http::Response done;
          done.body = "done " + id;
          co_return done;
        };
      }
      return res;
    }, limits);
  }
  static unsigned short port_;
  static Gates gates_;
};
unsigned short DialogueCapTest::port_ = 0;
Gates DialogueCapTest::gates_;

TEST_F(DialogueCapTest, StartsWaitTheirTurnWhileEverythingElseIsAnswered) {
  bool closed = false;
  // Three connections, each shown to be accepted by an answered request.
  Client a(port_), b(port_), c(port_);
  for (Client* client : {&a, &b, &c}) {
    client->Send(Get("/fast"));
    ASSERT_TRUE(client->Receive(3s, closed, "fast").ends_with("fast"));
  }
  a.Send(Get("/hold?a"));
  b.Send(Get("/hold?b"));
  ASSERT_TRUE(Eventually([] { return gates_.Started().size() == 2; }));
  // At the cap: c's dialogue and a newcomer's wait for a place, while the
  // newcomer's other requests (a health check, say) are answered at once.
  c.Send(Get("/hold?c"));
  Client newcomer(port_);
  ASSERT_TRUE(newcomer.Connected());
  newcomer.Send(Get("/fast"));
  EXPECT_TRUE(newcomer.Receive(3s, closed, "fast").ends_with("fast"));
  Client late(port_);
  late.Send(Get("/hold?d"));
  EXPECT_EQ(late.Receive(300ms, closed), "");
  EXPECT_EQ(gates_.Started(), (std::vector<std::string>{"a", "b"}));

  // a ends: its place goes to c, the first to wait, so the cap is still
  // reached.
  gates_.Release("a");
  EXPECT_TRUE(a.Receive(3s, closed, "done a").ends_with("done a"));
  ASSERT_TRUE(Eventually([] { return gates_.Started().size() == 3; }));
  EXPECT_EQ(gates_.Started().back(), "c");
  EXPECT_EQ(late.Receive(300ms, closed), "");
  EXPECT_FALSE(closed);

  // b ends: d has its turn.
  gates_.Release("b");
  EXPECT_TRUE(b.Receive(3s, closed, "done b").ends_with("done b"));
  ASSERT_TRUE(Eventually([] { return gates_.Started().size() == 4; }));
  for (const char* id : {"c", "d"}) gates_.Release(id);
  EXPECT_TRUE(c.Receive(3s, closed, "done c").ends_with("done c"));
  EXPECT_TRUE(late.Receive(3s, closed, "done d").ends_with("done d"));
}

//---------------------------------------------------------------------------

// One event loop; a request with a large body is handled on a handler
// thread, here held until the test lets it go.
class LargeBodyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::Limits limits;
    limits.workers = 1;
    port_ = StartServer([](const http::Request& r) {
      http::Response res;
      res.body = "fast";
      if (r.path == "/large") {
        std::unique_lock lock(mutex_);
        entered_ = true;
        const bool released = released_cv_.wait_for(lock, 10s, [] { return released_; });
        res.body = std::string(released ? "released" : "never released") + (set_up_ ? ", set up" : ", not set up") +
                   ", " + std::to_string(r.body.size()) + " bytes";
      }
      return res;
    }, limits, [] { set_up_ = true; });
  }
  static void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  static bool Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  static unsigned short port_;
  static std::mutex mutex_;
  static std::condition_variable released_cv_;
  static bool entered_, released_;
  static thread_local bool set_up_;  // by the worker-start hook, on the thread that ran it
};
unsigned short LargeBodyTest::port_ = 0;
std::mutex LargeBodyTest::mutex_;
std::condition_variable LargeBodyTest::released_cv_;
bool LargeBodyTest::entered_ = false;
bool LargeBodyTest::released_ = false;
thread_local bool LargeBodyTest::set_up_ = false;

TEST_F(LargeBodyTest, ItsHandlerHoldsUpNoOtherConnectionOfTheLoop) {
  const std::string body(http::kLargeBody, 'x');
  Client large(port_);
  large.Send("POST /large HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body);
  ASSERT_TRUE(Eventually(Entered));
  // The only event loop is free while that handler waits.
  bool closed = false;
  Client fast(port_);
  fast.Send(Get("/fast"));
  const std::string fast_reply = fast.Receive(5s, closed, "fast");
  Release();
  EXPECT_TRUE(fast_reply.ends_with("fast")) << fast_reply;
  const std::string expected = "released, set up, " + std::to_string(body.size()) + " bytes";
  EXPECT_TRUE(large.Receive(12s, closed, expected).ends_with(expected));
}

TEST(ConnectionCap, LeavesTheReserveAndTheOutgoingConnections) {
  const struct {
    std::uint64_t open_files;
    std::uint64_t outgoing;
    std::size_t cap;
  } cases[] = {
      {20000, 256, 19488},  // 20000 - 256 - 256: two loops of 128
      {20000, 0, 19744},    // 20000 - 256
      {1024, 256, 512},     // half kept back
      {256, 0, 128},        // half kept back
      {2, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ConnectionCap(c.open_files, 256, c.outgoing), c.cap) << c.open_files << " " << c.outgoing;
  }
}

}  // namespace
