// Held dialogues: opens <count> connections to the service at once, each
// posting a chat message "on 5" from a sender of its own (and a message ID
// of its own), so that each request is held by one reply pause. Meanwhile
// it samples the service's resident memory and thread count, and probes
// with fresh connections how long a newcomer's GET / waits, both while the
// requests arrive and while they are held.
//   held_dialogues <service pid> [count] [port] [give up after, s]
// Prints one line of key=value figures; the run ends by the give-up time
// (180 s) whatever the service does. One thread of epoll for the requests,
// one sampling /proc and one probing; loopback only. The connections come
// from several loopback addresses (127.0.0.1 to 127.0.0.8), as one address
// has fewer local ports than 50,000 connections to one port need.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_form.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDefaultGiveUp = 180s;   // the whole run ends by then whatever happens
constexpr int kConnectsPerStep = 250;   // new connections per loop turn, to spare the backlog
constexpr auto kPause = 4s;             // the dialogue's pause after the acknowledgement
constexpr int kSourceAddresses = 8;     // 127.0.0.1 to 127.0.0.8
constexpr auto kProbeEvery = 20ms;

std::string Request(int index, unsigned short port) {
  const std::string sender = std::to_string(5215500000000LL + index) + "@s.whatsapp.net";
  const boost::json::object event{
      {"Info", boost::json::object{{"Chat", sender},
                                   {"Sender", sender},
                                   {"IsFromMe", false},
                                   {"IsGroup", false},
                                   {"ID", "3EB0" + std::to_string(index)},
                                   {"Type", "text"},
                                   {"PushName", "Bench"},
                                   {"Timestamp", "2026-12-15T08:00:00-06:00"}}},
      {"Message", boost::json::object{{"conversation", "on 5"}}}};
  // The current gateway's form.
  const std::string body = support::CurrentForm(support::GatewayEnvelope(event, "Message"));
  return "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Resident memory (KiB) and threads of the process; -1 each when gone.
struct Status {
  long rss_kib = -1;
  long threads = -1;
};

Status ReadStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Status status;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) status.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) status.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return status;
}

sockaddr_in Loopback(unsigned short port, std::uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// Binds the socket to one of the loopback source addresses; the port is
// chosen at connect, per destination.
void BindSource(int fd, int index) {
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  const auto source = Loopback(0, INADDR_LOOPBACK + static_cast<std::uint32_t>(index % kSourceAddresses));
  bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
}

// The value below which the share q of the samples lie; a failed sample
// (negative) counts as longer than any.
double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return -1;
  for (double& v : samples) {
    if (v < 0) v = 1e12;
  }
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// Milliseconds until a fresh connection gets the first bytes of GET /; -1
// when it fails or takes longer than the receive limit.
double Probe(unsigned short port) {
  const auto start = Clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  BindSource(fd, kSourceAddresses - 1);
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
  bool connected = false;
  bool done = false;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }


// A percentile for the output: milliseconds, or "failed" when the share
// of failed probes reaches it, or "none" without probes.
std::string Shown(double ms) {
  if (ms < 0) return "none";
  if (ms >= 1e12) return "failed";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: held_dialogues <service pid> [count] [port] [give up after, s]\n");
    return 2;
  }
  const pid_t pid = std::atoi(argv[1]);
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const auto port = static_cast<unsigned short>(argc > 3 ? std::atoi(argv[3]) : 8081);
  const auto give_up = argc > 4 ? std::chrono::seconds(std::atoi(argv[4])) : kDefaultGiveUp;
  std::signal(SIGPIPE, SIG_IGN);  // a peer that left is an error to handle, not the end
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
    std::fprintf(stderr, "held_dialogues: open-files limit %lu is below %d connections\n",
                 static_cast<unsigned long>(limit.rlim_cur), count);
  }

  std::vector<std::string> requests;
  requests.reserve(count);
  for (int i = 0; i < count; ++i) requests.push_back(Request(i, port));

  const Status idle = ReadStatus(pid);
  std::atomic<long> peak_rss = idle.rss_kib, peak_threads = idle.threads;
  std::atomic<int> in_flight = 0, opened_count = 0;
  std::atomic<bool> finished = false;
  // Arriving: from the first connect until every request is written and
  // taken from the accept queue; held: after that, while any is unanswered.
  std::atomic<bool> all_sent = false;
  std::vector<double> arriving_probes, held_probes;  // the prober's until it is joined

  std::thread sampler([&] {
    while (!finished) {
      const Status now = ReadStatus(pid);
      peak_rss = std::max(peak_rss.load(), now.rss_kib);
      peak_threads = std::max(peak_threads.load(), now.threads);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread prober([&] {
    bool drained = false;
    while (!finished) {
      if (opened_count > 0) {
        if (all_sent && !drained) drained = AcceptBacklog(port) <= 0;
        const bool held = drained;
        if (!held || in_flight > 0) (held ? held_probes : arriving_probes).push_back(Probe(port));
      }
      std::this_thread::sleep_for(kProbeEvery);
    }
  });

  const int poller = epoll_create1(0);
  std::vector<Conn> conns(count);
  const auto address = Loopback(port);
  const auto start = Clock::now();
  auto last_connect = start;
  std::vector<double> answer_seconds;
  answer_seconds.reserve(count);
  int opened = 0, written = 0, connect_failed = 0, closed_without_reply = 0, non_200 = 0, finished_count = 0,
      ok = 0, peak_in_flight = 0;
  epoll_event ready[512];
  while (finished_count < count && Clock::now() - start < give_up) {
    for (int step = 0; step < kConnectsPerStep && opened < count; ++step, ++opened) {
      Conn& c = conns[opened];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c.fd >= 0) BindSource(c.fd, opened);
      if (c.fd < 0 || (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno != EINPROGRESS)) {
        if (c.fd >= 0) close(c.fd);
        c.done = true;
        ++connect_failed;
        ++finished_count;
        continue;
      }
      epoll_event watch{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {.u32 = static_cast<std::uint32_t>(opened)}};
      epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &watch);
      ++in_flight;
    }
    opened_count = opened;
    peak_in_flight = std::max(peak_in_flight, in_flight.load());
    const int n = epoll_wait(poller, ready, 512, opened < count ? 1 : 100);
    for (int i = 0; i < n; ++i) {
      const auto index = ready[i].data.u32;
      Conn& c = conns[index];
      if (c.done) continue;
      const std::string& request = requests[index];
      if ((ready[i].events & EPOLLOUT) && !(ready[i].events & EPOLLERR) && c.sent < request.size()) {
        if (!c.connected) {
          c.connected = true;
          last_connect = std::max(last_connect, Clock::now());
        }
        const ssize_t put = write(c.fd, request.data() + c.sent, request.size() - c.sent);
        if (put > 0) c.sent += static_cast<std::size_t>(put);
        if (c.sent == request.size()) {
          if (++written + connect_failed == count) all_sent = true;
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
          answer_seconds.push_back(Seconds(Clock::now() - start));
        } else if (whole) {
          ++non_200;
        } else if (!c.connected) {
          ++connect_failed;
          if (written + connect_failed == count) all_sent = true;
        } else {
          ++closed_without_reply;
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
  sampler.join();
  prober.join();
  const double seconds = Seconds(Clock::now() - start);
  const long extra = peak_rss - idle.rss_kib;
  const double last_connect_s = Seconds(last_connect - start);
  std::sort(answer_seconds.begin(), answer_seconds.end());
  const auto answer_at = [&](double q) {
    return answer_seconds.empty() ? -1.0 : answer_seconds[static_cast<std::size_t>(q * (answer_seconds.size() - 1))];
  };
  const auto failed = [](const std::vector<double>& v) { return std::count_if(v.begin(), v.end(), [](double ms) { return ms < 0; }); };
  std::printf(
      "count=%d answered_200=%d connect_failed=%d closed_without_reply=%d non_200=%d unanswered=%d "
      "peak_in_flight=%d seconds=%.1f idle_rss_kib=%ld peak_rss_kib=%ld per_request_kib=%.1f idle_threads=%ld "
      "peak_threads=%ld last_connect_s=%.2f first_answer_s=%.2f median_answer_s=%.2f last_answer_s=%.2f "
      "last_answer_after_pause_s=%.2f arriving_probes=%zu arriving_failed=%ld arriving_p50_ms=%s "
      "arriving_p99_ms=%s held_probes=%zu held_failed=%ld held_p50_ms=%s held_p99_ms=%s\n",
      count, ok, connect_failed, closed_without_reply, non_200, count - finished_count, peak_in_flight, seconds,
      idle.rss_kib, peak_rss.load(), static_cast<double>(extra) / count, idle.threads, peak_threads.load(),
      last_connect_s, answer_at(0), answer_at(0.5), answer_at(1),
      answer_seconds.empty() ? -1.0 : answer_at(1) - (last_connect_s + Seconds(kPause)), arriving_probes.size(),
      static_cast<long>(failed(arriving_probes)), Shown(Percentile(arriving_probes, 0.5)).c_str(),
      Shown(Percentile(arriving_probes, 0.99)).c_str(), held_probes.size(), static_cast<long>(failed(held_probes)),
      Shown(Percentile(held_probes, 0.5)).c_str(), Shown(Percentile(held_probes, 0.99)).c_str());
  return ok == count ? 0 : 1;
}
