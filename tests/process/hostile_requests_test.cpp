// Requests a hostile client sends, through the real binary: each is refused
// with its status, runs no handler, closes its connection, and the service
// goes on serving; clients that send too slowly are shed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/service.hpp"

namespace hostile_requests_test {

using namespace std::chrono_literals;

// A POST to the webhook (a handler that prints what it gets) with the given
// fields and body.
std::string Post(const std::string& fields, const std::string& body = "") {
  return "POST " + support::WebhookTarget() + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

std::string Get(const std::string& fields) { return "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; }

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.Start()) << service.Stderr(); }
  // What the service printed since the last call.
  std::string NewOutput() { return service.NewStdout(); }
  support::Service service;
};

TEST_F(HostileRequests, EachIsRefusedAndTheServiceGoesOn) {
  const std::string field_64k(64u << 10, 'a');
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  std::string many_fields;  // a head of more than 1 MiB in fields of 1 KiB
  for (int i = 0; i < 1100; ++i) many_fields += "X-F" + std::to_string(i) + ": " + std::string(1024, 'b') + "\r\n";
  std::string many_trailers;  // a trailer section of more than 1 MiB
  for (int i = 0; i < 1100; ++i) many_trailers += "X-T" + std::to_string(i) + ": " + std::string(1024, 'c') + "\r\n";
  // What follows a misframed request: answered, it would be a second reply.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

  const struct {
    const char* name;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"field value of 64 KiB", Get("X-Big: " + field_64k + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name of 64 KiB", Get(field_64k + ": 1\r\n"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"cookie of 200 KiB", Get("Cookie: a=" + std::string(200u << 10, 'c') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"range of 64 KiB", Get("Range: bytes=" + std::string(64u << 10, '1') + "-\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"signature of 64 KiB", Post("X-Hmac-Signature: " + field_64k + "\r\nContent-Length: 2\r\n", "{}"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head over 1 MiB", Get(many_fields), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer field of 64 KiB", Post(chunked, "2\r\n{}\r\n0\r\nX-T: " + field_64k + "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer section over 1 MiB", Post(chunked, "2\r\n{}\r\n0\r\n" + many_trailers + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"chunked, identity", Post("Transfer-Encoding: chunked, identity\r\n", smuggled), "HTTP/1.1 400 Bad Request"},
      {"chunked in two fields, identity first",
       Post("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled),
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled),
       "HTTP/1.1 400 Bad Request"},
      {"gzip before chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled),
       "HTTP/1.1 400 Bad Request"},
      {"gzip alone", Post("Transfer-Encoding: gzip\r\n", smuggled), "HTTP/1.1 400 Bad Request"},
      {"empty transfer encoding", Post("Transfer-Encoding: \r\n", smuggled), "HTTP/1.1 400 Bad Request"},
      {"chunked with Content-Length after",
       Post(chunked + "Content-Length: 5\r\n", "0\r\n\r\n" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"Content-Length with chunked after",
       Post("Content-Length: 5\r\n" + chunked, "0\r\n\r\n" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"gzip with Content-Length after",
       Post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"unknown coding", Post("Transfer-Encoding: sideways\r\n", smuggled), "HTTP/1.1 501 Not Implemented"},
      {"unknown coding before chunked", Post("Transfer-Encoding: sideways, chunked\r\n", "0\r\n\r\n" + smuggled),
       "HTTP/1.1 501 Not Implemented"},
      {"chunk size zz", Post(chunked, "zz\r\nab\r\n0\r\n\r\n" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"chunk size -1", Post(chunked, "-1\r\nab\r\n0\r\n\r\n" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"chunk longer than its size", Post(chunked, "1\r\nab\r\n0\r\n\r\n" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"chunk of more than the body limit", Post(chunked, "FFFFFFFF\r\nab"), "HTTP/1.1 413 Payload Too Large"},
      {"Content-Length not a number", Post("Content-Length: 2x\r\n", "{}" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"two Content-Lengths", Post("Content-Length: 2\r\nContent-Length: 3\r\n", "{}" + smuggled),
       "HTTP/1.1 400 Bad Request"},
      {"space before the colon", Post("Content-Length : 2\r\n", "{}" + smuggled), "HTTP/1.1 400 Bad Request"},
      {"target that is no path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
      {"not HTTP", "HELLO\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
  };
  NewOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = support::RawExchange(c.bytes, 10s);
    EXPECT_EQ(StatusLine(reply), c.status) << reply.substr(0, 300);
    EXPECT_EQ(Count(reply, "HTTP/1.1 "), 1u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    // No handler ran: the webhook would have printed what it decoded.
    EXPECT_EQ(NewOutput(), "");
    EXPECT_EQ(support::Fetch("GET", "/").status, 200);
  }
  EXPECT_EQ(service.Stderr(), "");
}

// One chunk of a chunked body, with its size in hex and an extension.
std::string Chunk(const std::string& data, const std::string& extension = "") {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + extension + "\r\n" + data + "\r\n";
}

TEST_F(HostileRequests, WellFramedBodiesStillPass) {
  const std::string event = "jsondata=" + support::FormEncode(R"({"type":"ChatPresence","event":{"State":1}})");
  const std::string printed = "json: cannot unmarshal number into field ChatPresence.State of type string\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"chunked with spaces and capitals", Post("Transfer-Encoding:  Chunked \r\n", Chunk(event) + "0\r\n\r\n")},
      {"chunked in pieces with extensions and a trailer",
       Post("Transfer-Encoding: chunked\r\n",
            Chunk(event.substr(0, 5)) + Chunk(event.substr(5), ";ext=1") + "0\r\nX-Trailer: t\r\n\r\n")},
      {"Content-Length", Post("Content-Length: " + std::to_string(event.size()) + "\r\n", event)},
  };
  NewOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = support::RawExchange(c.bytes + Get("Connection: close\r\n"), 10s);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(Count(reply, "HTTP/1.1 200 OK"), 2u) << reply;  // the pipelined GET too
    EXPECT_EQ(NewOutput(), printed);
  }
}

//---------------------------------------------------------------------------

// A client connection that sends in pieces over time.
class Trickle {
 public:
  Trickle() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(support::ServicePort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Trickle() { ::close(fd_); }

  // Sends `first`, then `rest` at the given rate until it is all sent or
  // the service closes the connection; returns what came back and how long
  // the connection lasted.
  std::pair<std::string, std::chrono::seconds> Run(const std::string& first, const std::string& rest,
                                                    double bytes_per_second, std::chrono::seconds most) {
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    if (!connected_) return {got, 0s};
    ::send(fd_, first.data(), first.size(), MSG_NOSIGNAL);
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() - start < most) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const auto due = std::min(rest.size(), static_cast<std::size_t>(elapsed.count() * bytes_per_second));
      if (due > sent) {
        const ssize_t n = ::send(fd_, rest.data() + sent, due - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return {got, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)};
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(HostileRequests, SlowClientsAreShedWhileOthersAreServed) {
  // A head sent a byte a second never completes: it is cut at its deadline.
  auto head = std::async(std::launch::async, [] {
    return Trickle().Run("GET / HTTP/1.1\r\nHost: x\r\n", std::string(200, 'a'), 1, 60s);
  });
  // A body sent a byte every two seconds falls below the least rate after
  // its grace; the webhook hears that it broke off.
  auto body = std::async(std::launch::async, [] {
    return Trickle().Run(Post("Content-Length: 1000\r\n"), std::string(1000, 'b'), 0.5, 60s);
  });
  // A body sent at 2 KB a second keeps earning time and is read whole.
  auto steady = std::async(std::launch::async, [] {
    const std::string event = "jsondata=" + support::FormEncode(R"({"type":"ReadReceipt","event":{}})");
    const std::string padded = event + std::string(30000 - event.size(), ' ');
    return Trickle().Run(Post("Connection: close\r\nContent-Length: 30000\r\n"), padded, 2000, 60s);
  });
  // Meanwhile everyone else is served.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(support::Fetch("GET", "/", "", {}, 5s).status, 200);
    std::this_thread::sleep_for(1s);
  }

  const auto [head_reply, head_lasted] = head.get();
  EXPECT_EQ(head_reply, "");
  EXPECT_GE(head_lasted, 19s);
  EXPECT_LT(head_lasted, 40s);

  const auto [body_reply, body_lasted] = body.get();
  EXPECT_EQ(StatusLine(body_reply), "HTTP/1.1 400 Bad Request") << body_reply;
  EXPECT_NE(body_reply.find("\r\n\r\ncan't read body\n"), std::string::npos) << body_reply;
  EXPECT_GE(body_lasted, 9s);
  EXPECT_LT(body_lasted, 40s);
  EXPECT_NE(service.Stdout().find("Error reading body: "), std::string::npos);

  const auto [steady_reply, steady_lasted] = steady.get();
  EXPECT_EQ(StatusLine(steady_reply), "HTTP/1.1 200 OK") << steady_reply;
}

}  // namespace hostile_requests_test
