// A stand-in messaging gateway for the benchmarks: one thread, epoll, answers
// every request at once and keeps connections alive, so that it holds tens of
// thousands of requests a second and never becomes the figure measured.
// Answers as the gateway does: sent texts with success, avatar queries with a
// picture served from itself, contact queries with two contacts.
//   instant_gateway <port> [--log-sends]
// With --log-sends each gateway request is printed as
// "<path> <Phone> <CLOCK_MONOTONIC nanoseconds>", for pause measurements.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// The view's length runs up to the first zero byte of the literal. The text holds none, so the
// whole of it is served.
constexpr std::string_view kPicture = "\x89PNG\r\n\x1a\n-bench-avatar-";
constexpr std::string_view kContacts =
    R"({"code":200,"data":{"5215511111111@s.whatsapp.net":{"BusinessName":"","FirstName":"Ana","Found":true,)"
    R"("FullName":"Ana Ruiz","PushName":"Ana"}},"success":true})";
constexpr std::string_view kSent =
    R"({"code":200,"data":{"Details":"Sent","Id":"0","Timestamp":"2026-12-15T08:00:00Z"},"success":true})";

// State of one connection between epoll turns: `in` gathers bytes until they make up a whole
// request, `out` holds replies not yet written. A request may arrive split over several reads, or
// several may arrive in one.
struct Peer {
  std::string in;
  std::string out;
};

// Set once in main before the loop starts. Answer needs it to build a picture URL that leads back
// to this process.
unsigned short g_port = 0;
bool g_log_sends = false;

// Content-Length is what tells the client where the body ends. The connection stays open after a
// reply, so without it the client would wait for a close.
std::string Reply(std::string_view type, std::string_view body) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: ";
  reply += type;
  reply += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

// Plain text search, not a JSON parser: the key must be followed by a colon and quote without
// spaces, and the value ends at the next quote. In {"Phone":"521"} the needle is 9 long and found
// at 1, so the value spans 10 to 13. The result points into body; a missing key gives an empty
// view.
std::string_view JsonString(std::string_view body, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const auto at = body.find(needle);
  if (at == std::string_view::npos) return {};
  const auto start = at + needle.size();
  const auto end = body.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : body.substr(start, end - start);
}

// Walks the header lines by their leading line break, ignoring case. With "POST / HTTP/1.1" the
// first break is at 15, the next line starts at 17 and its number at 33, which is 15 + 18. No such
// header means a body of 0 bytes.
std::size_t ContentLength(std::string_view head) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const auto line = head.substr(at + 2, 16);
    if (line.size() == 16 && strncasecmp(line.data(), "content-length: ", 16) == 0) {
      // Reads past the view when this is the last header, but the buffer behind it still holds the
      // blank line, where the number stops.
      return std::strtoul(head.data() + at + 18, nullptr, 10);
    }
  }
  return 0;
}

std::string Answer(std::string_view path, std::string_view body) {
  // Comes before the logging, so picture downloads print no line.
  if (path.starts_with("/pictures/")) return Reply("image/png", kPicture);
  if (g_log_sends) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%.*s %.*s %lld\n", static_cast<int>(path.size()), path.data(),
                static_cast<int>(JsonString(body, "Phone").size()), JsonString(body, "Phone").data(),
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    // Stdout is block-buffered when it goes to a pipe or file; flushing lets a reader see each
    // line at once.
    std::fflush(stdout);
  }
  if (path == "/chat/send/text") return Reply("application/json", kSent);
  if (path == "/user/avatar") {
    return Reply("application/json", R"({"code":200,"data":{"DirectPath":"/v/avatar","ID":"1","Type":"image",)"
                                     R"("URL":"http://127.0.0.1:)" +
                                         std::to_string(g_port) + R"(/pictures/avatar.png"},"success":true})");
  }
  if (path == "/user/contacts") return Reply("application/json", kContacts);
  // The zero length keeps the connection usable for the next request.
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

// Answers every whole request in the buffer.
void Serve(Peer& peer) {
  for (;;) {
    const auto end = peer.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string_view head(peer.in.data(), end);
    const std::size_t total = end + 4 + ContentLength(head);
    // The body is still incomplete: everything stays in the buffer, and the next read starts the
    // parse again from the head.
    if (peer.in.size() < total) return;
    const auto space = head.find(' ');
    const auto target_end = head.find(' ', space + 1);
    // For "POST /chat/send/text HTTP/1.1" the spaces are at 4 and 20, so the target is the 15
    // characters from 5. The next line cuts off a query, if there is one.
    std::string_view target = head.substr(space + 1, target_end - space - 1);
    target = target.substr(0, target.find('?'));
    peer.out += Answer(target, std::string_view(peer.in).substr(end + 4, total - end - 4));
    // Must follow Answer: head, target and the body passed to it are views into this buffer, and
    // erasing moves the bytes under them.
    peer.in.erase(0, total);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: instant_gateway <port> [--log-sends]\n");
    return 2;
  }
  g_port = static_cast<unsigned short>(std::atoi(argv[1]));
  g_log_sends = argc > 2 && std::string_view(argv[2]) == "--log-sends";
  std::signal(SIGPIPE, SIG_IGN);  // a peer that left is an error to handle, not the end
  // Each connection takes a descriptor, so the soft limit is raised to the hard one.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  // Lets a new run bind the port while connections of the previous one linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
    std::perror("instant_gateway: listen");
    return 1;
  }
  const int poller = epoll_create1(0);
  // Level-triggered, as EPOLLET is not set: a descriptor with unread input is reported again on
  // the next wait.
  epoll_event event{EPOLLIN, {.fd = listener}};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

  std::unordered_map<int, Peer> peers;
  epoll_event ready[256];
  char buffer[64 * 1024];
  for (;;) {
    const int n = epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        // Takes all waiting connections in one turn; the non-blocking listener ends the loop with
        // an error once none is left. Accepted sockets don't inherit that mode on Linux, hence
        // SOCK_NONBLOCK here too.
        for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          // Stops Nagle's algorithm from holding back a small reply, a delay that would show in
          // the measured figures.
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event watch{EPOLLIN | EPOLLRDHUP, {.fd = client}};
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &watch);
          peers[client];
        }
        continue;
      }
      Peer& peer = peers[fd];
      bool closed = false;
      for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
          peer.in.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        // errno counts only after a negative result; 0 means that the client has finished sending.
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // Runs even when closed is set, so requests that came just before the client's end of stream
      // still get their replies.
      Serve(peer);
      // Replies are small: a blocking-free write nearly always takes them whole.
      while (!peer.out.empty()) {
        const ssize_t put = write(fd, peer.out.data(), peer.out.size());
        if (put <= 0) {
          if (errno == EAGAIN) continue;
          closed = true;
          break;
        }
        peer.out.erase(0, static_cast<std::size_t>(put));
      }
      if (closed) {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // Descriptor numbers are reused, so a leftover entry would hand its bytes to the next
        // connection. The peer reference is dead from here on.
        peers.erase(fd);
      }
    }
  }
}
