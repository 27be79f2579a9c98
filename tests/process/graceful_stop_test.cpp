// The stop on SIGTERM, through the real binary, a real MariaDB and the
// stand-in gateway: held dialogues finish and their replies go out, new
// connections are refused at once, idle connections are closed, a request
// still arriving is answered with the health check's 503 and a close; a
// drain limit shorter than a dialogue cuts it without a reply and its next
// delivery runs it; a second signal ends the process at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/delivery_fixture.hpp"
#include "support/fake_gateway.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/service.hpp"
#include "support/message_event.hpp"

namespace graceful_stop_test {

using namespace std::chrono_literals;

constexpr const char* kStopped = "Stopped: every request in progress was answered\n";
constexpr const char* kStoppedCut = "Stopped at the drain limit; requests in progress closed without a reply: ";

// "on 5" sends its acknowledgement and then holds its reply through one
// 4-second pause.
std::string HeldMessage(const std::string& phone, const std::string& id) {
  return support::MessageEventJson{.sender = support::Address(phone), .text = "on 5", .id = id}.Json();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One client connection to the service, kept open between exchanges.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(support::ServicePort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Reads until the text has come, the service closes the connection or
  // the time is up; `closed` tells which.
  std::string Read(const std::string& until, std::chrono::milliseconds most, bool* closed = nullptr) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + most;
    if (closed) *closed = false;
    while (std::chrono::steady_clock::now() < deadline && (until.empty() || got.find(until) == std::string::npos)) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

using GracefulStop = support::DeliveryTest;

TEST_F(GracefulStop, HeldDialoguesFinishWhileNewConnectionsAreRefused) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();

  // A keep-alive connection between requests, and one whose next request
  // is on its way when the signal comes.
  Client idle;
  idle.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.Read("\r\n\r\nok", 5s).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  Client arriving;
  arriving.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");

  constexpr int kDialogues = 3;
  std::vector<std::future<support::Reply>> replies;
  for (int i = 0; i < kDialogues; ++i) {
    const std::string event = HeldMessage("1809555030" + std::to_string(i), "3EB1A" + std::to_string(i));
    replies.push_back(std::async(std::launch::async, [event] { return support::PostEvent(event); }));
  }
  ASSERT_TRUE(gateway.WaitForSent(kDialogues, 15s)) << "every dialogue is in its pause";
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);

  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(support::PortOpen(support::ServicePort())) << "new connections are refused";
  bool closed = false;
  EXPECT_EQ(idle.Read("", 3s, &closed), "");
  EXPECT_TRUE(closed) << "an idle keep-alive connection is closed";

  arriving.Send("\r\n");
  const std::string health = arriving.Read("", 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(health.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << health;
  EXPECT_NE(health.find("\r\nConnection: close\r\n"), std::string::npos) << health;
  EXPECT_NE(health.find("\r\n\r\nstopping"), std::string::npos) << health;

  for (auto& future : replies) {
    const support::Reply reply = future.get();
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("connection"), "close");
  }
  EXPECT_EQ(service.Wait(15s), 0);
  // Each dialogue ran its steps to the end: the contact list comes last.
  EXPECT_EQ(gateway.Requests("/user/contacts").size(), static_cast<std::size_t>(kDialogues));
  EXPECT_EQ(gateway.Sent().size(), static_cast<std::size_t>(kDialogues));
  const std::string out = service.Stdout();
  EXPECT_EQ(Count(out, kStopped), 1u) << out;
  EXPECT_EQ(out.substr(out.size() - std::string(kStopped).size()), kStopped) << "the last line\n" << out;
  EXPECT_EQ(service.Stderr(), "");
}

TEST_F(GracefulStop, NothingInProgressStopsAtOnce) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  ASSERT_EQ(::kill(service.Pid(), SIGINT), 0);
  EXPECT_EQ(service.Wait(3s), 0);
  EXPECT_EQ(Count(service.Stdout(), kStopped), 1u) << service.Stdout();
}

TEST_F(GracefulStop, TheDrainLimitCutsADialogueAndItsNextDeliveryRunsIt) {
  const std::string event = HeldMessage("18095550310", "3EB1B0");
  {
    support::Service service(Options({{"DRAIN_TIMEOUT", "1s"}}));
    ASSERT_TRUE(service.Start()) << service.Stderr();
    auto reply = std::async(std::launch::async, [&event] { return support::PostEvent(event); });
    ASSERT_TRUE(gateway.WaitForSent(1, 15s)) << "the dialogue is in its pause";
    ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
    EXPECT_EQ(reply.get().status, 0) << "closed without a reply";
    EXPECT_EQ(service.Wait(10s), 0);
    const std::string out = service.Stdout();
    EXPECT_EQ(Count(out, std::string(kStoppedCut) + "1\n"), 1u) << out;
    EXPECT_EQ(Count(out, kStopped), 0u) << out;
    EXPECT_EQ(DeliveryRows(), "") << "the cut message is forgotten";
  }

  support::Service again(Options());
  ASSERT_TRUE(again.Start()) << again.Stderr();
  const support::Reply reply = support::PostEvent(event);
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(Runs(), 2u) << "the next delivery runs it";
  EXPECT_EQ(gateway.Sent().size(), 2u);
  EXPECT_EQ(again.Stdout().find("Repeated delivery"), std::string::npos) << again.Stdout();
  EXPECT_EQ(DeliveryRows(), "18095550310@s.whatsapp.net 3EB1B0\n");
}

TEST_F(GracefulStop, ASecondSignalEndsItAtOnce) {
  support::Service service(Options());
  ASSERT_TRUE(service.Start()) << service.Stderr();
  auto reply = std::async(std::launch::async, [] { return support::PostEvent(HeldMessage("18095550320", "3EB1C0")); });
  ASSERT_TRUE(gateway.WaitForSent(1, 15s)) << "the dialogue is in its pause";
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  // Ended by the signal, well before the dialogue's pause is over.
  EXPECT_EQ(service.Wait(2s), 128 + SIGTERM);
  EXPECT_EQ(reply.get().status, 0);
  EXPECT_EQ(Count(service.Stdout(), "Second signal: stopping at once\n"), 1u) << service.Stdout();
}

}  // namespace graceful_stop_test
