// Held dialogues: opens <count> connections to the service at once, each
// posting a chat message "on 5" from a sender of its own, so that each
// request is held by one reply pause. Meanwhile it samples the service's
// resident memory and probes that a new connection is still answered.
//   held_dialogues <service pid> [count] [port]
// Prints one line of key=value figures. One thread of epoll; loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 180s;          // the whole run ends by then whatever happens
constexpr int kConnectsPerStep = 250;   // new connections per loop turn, to spare the backlog

std::string PercentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Request(int index, unsigned short port) {
  const std::string sender = std::to_string(5215500000000LL + index) + "@s.whatsapp.net";
  const std::string event =
      R"({"type":"Message","event":{"Info":{"Chat":")" + sender + R"(","Sender":")" + sender +
      R"(","IsFromMe":false,"IsGroup":false,"ID":"3EB0)" + std::to_string(index) +
      R"(","Type":"text","PushName":"Bench","Timestamp":"2026-12-15T08:00:00-06:00"},)"
      R"("Message":{"conversation":"on 5"}}})";
  const std::string body = "jsondata=" + PercentEncode(event);
  return "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Milliseconds until a fresh connection gets the first bytes of GET /; -1
// when it fails or takes longer than the receive limit.
double Probe(unsigned short port) {
  const auto start = Clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto address = Loopback(port);
  double ms = -1;
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char reply[64];
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size()) && read(fd, reply, sizeof reply) > 0) {
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  close(fd);
  return ms;
}

// Connections waiting in the service's accept queue (the listening
// socket's receive queue in /proc/net/tcp6 and tcp); -1 when unknown.
long AcceptBacklog(unsigned short port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  long total = -1;
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5) continue;
      if (state != 0x0A || !std::string(local).ends_with(wanted)) continue;  // 0A: listening
      total = std::max(total, 0L) + static_cast<long>(rx);
    }
  }
  return total;
}

struct Conn {
  int fd = -1;
  std::size_t sent = 0;
  std::string reply;
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: held_dialogues <service pid> [count] [port]\n");
    return 2;
  }
  const pid_t pid = std::atoi(argv[1]);
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const auto port = static_cast<unsigned short>(argc > 3 ? std::atoi(argv[3]) : 8081);
  std::signal(SIGPIPE, SIG_IGN);  // a peer that left is an error to handle, not the end
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<std::string> requests;
  requests.reserve(count);
  for (int i = 0; i < count; ++i) requests.push_back(Request(i, port));

  const long idle_rss = RssKiB(pid);
  std::atomic<long> peak_rss = idle_rss;
  std::atomic<int> in_flight = 0;
  std::atomic<bool> finished = false;
  // Probes while connections are still arriving queue behind them in the
  // listen backlog; those made once every request is written show what a
  // newcomer meets while the dialogues are held.
  std::atomic<bool> all_sent = false;
  std::atomic<double> worst_ramp_probe = 0, worst_held_probe = 0;
  std::atomic<int> probes = 0, failed_ramp_probes = 0, failed_held_probes = 0;

  // Memory sampler and connection prober, while requests are held.
  std::thread watcher([&] {
    auto next_probe = Clock::now() + 1s;
    while (!finished) {
      peak_rss = std::max(peak_rss.load(), RssKiB(pid));
      if (Clock::now() >= next_probe && (in_flight >= count / 2 || (all_sent && in_flight > 0))) {
        // Held: every request written and taken from the accept queue, so
        // that the service holds them rather than the kernel.
        const bool held = all_sent && AcceptBacklog(port) == 0;
        const double ms = Probe(port);
        ++probes;
        auto& worst = held ? worst_held_probe : worst_ramp_probe;
        if (ms < 0) {
          ++(held ? failed_held_probes : failed_ramp_probes);
        } else {
          worst = std::max(worst.load(), ms);
        }
        next_probe = Clock::now() + 250ms;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  const int poller = epoll_create1(0);
  std::vector<Conn> conns(count);
  const auto address = Loopback(port);
  const auto start = Clock::now();
  int opened = 0, written = 0, unconnected = 0, finished_count = 0, ok = 0, failed = 0, peak_in_flight = 0;
  epoll_event ready[512];
  while (finished_count < count && Clock::now() - start < kGiveUp) {
    for (int step = 0; step < kConnectsPerStep && opened < count; ++step, ++opened) {
      Conn& c = conns[opened];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c.fd < 0 || (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno != EINPROGRESS)) {
        if (c.fd >= 0) close(c.fd);
        c.done = true;
        ++failed;
        ++unconnected;
        ++finished_count;
        continue;
      }
      epoll_event watch{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.u32 = static_cast<std::uint32_t>(opened)}};
      epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &watch);
      ++in_flight;
    }
    peak_in_flight = std::max(peak_in_flight, in_flight.load());
    const int n = epoll_wait(poller, ready, 512, opened < count ? 1 : 100);
    for (int i = 0; i < n; ++i) {
      const auto index = ready[i].data.u32;
      Conn& c = conns[index];
      if (c.done) continue;
      const std::string& request = requests[index];
      if ((ready[i].events & EPOLLOUT) && c.sent < request.size()) {
        const ssize_t put = write(c.fd, request.data() + c.sent, request.size() - c.sent);
        if (put > 0) c.sent += static_cast<std::size_t>(put);
        if (c.sent == request.size()) {
          if (++written + unconnected == count) all_sent = true;
          epoll_event watch{EPOLLIN | EPOLLRDHUP, {.u32 = index}};
          epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &watch);
        }
      }
      bool closed = (ready[i].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (ready[i].events & (EPOLLIN | EPOLLRDHUP)) {
        char buffer[1024];
        for (;;) {
          const ssize_t got = read(c.fd, buffer, sizeof buffer);
          if (got > 0) {
            c.reply.append(buffer, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
          break;
        }
      }
      // The reply is empty-bodied: its head is all there is to wait for.
      const bool whole = c.reply.find("\r\n\r\n") != std::string::npos;
      if (whole || closed) {
        if (whole && c.reply.rfind("HTTP/1.1 200 ", 0) == 0) {
          ++ok;
        } else {
          ++failed;
        }
        epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.done = true;
        --in_flight;
        ++finished_count;
      }
    }
  }
  finished = true;
  watcher.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long extra = peak_rss - idle_rss;
  std::printf(
      "count=%d answered_200=%d failed=%d unanswered=%d peak_in_flight=%d seconds=%.1f idle_rss_kib=%ld "
      "peak_rss_kib=%ld per_request_kib=%.1f probes=%d worst_probe_ms_while_arriving=%.1f "
      "failed_probes_while_arriving=%d worst_probe_ms_while_held=%.1f failed_probes_while_held=%d\n",
      count, ok, failed, count - finished_count, peak_in_flight, seconds, idle_rss, peak_rss.load(),
      static_cast<double>(extra) / count, probes.load(), worst_ramp_probe.load(),
      failed_ramp_probes.load(), worst_held_probe.load(), failed_held_probes.load());
  return ok == count ? 0 : 1;
}
