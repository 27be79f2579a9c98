// Starting and watching the service binary for process tests.
#include "support/service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/http.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace support {
namespace fs = std::filesystem;

namespace {

// Variables of the service that a test must control, whatever the
// environment of the test run holds.
const char* const kControlled[] = {"TRACKING_DSN", "CONTACTS_DSN", "GATEWAY_URL", "GATEWAY_TOKEN",
                                   "PARTICIPANT_JID", "FALLBACK_AVATAR_URL", "MAPS_SEARCH_URL",
                                   "WEBHOOK_HMAC_KEY", "WEBHOOK_SECRET", "WEBHOOK_AUTH", "PORT", "REDELIVERY_WINDOW", "DRAIN_TIMEOUT",
                                   "MAX_DIALOGUES", "BODY_BUDGET", "METRICS_TOKEN", "DELIVERY",
                                   "NO_COLOR",
                                   "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                   "NO_PROXY", "no_proxy"};

// The services alive, oldest first: the first is the one under test (see
// ServicePort).
std::mutex live_mutex;
// Filled by the constructor and emptied by the destructor of Service, under live_mutex, so the
// pointers do not outlast their objects.
std::vector<const Service*> live;

// A file that does not exist reads as empty text, which is what Stdout() and Stderr() give before
// the first Start().
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The avatar address with port 8081 stands only when a test sets PORT itself; otherwise the
// constructor puts in one with the port it found.
std::map<std::string, std::string> DefaultSettings() {
  return {
      {"TRACKING_DSN", "zel:zel-secret@tcp(127.0.0.1:1)/tracking?timeout=2s"},
      {"CONTACTS_DSN", "velomar:contacts-secret@tcp(127.0.0.1:1)/contactos?timeout=2s"},
      {"GATEWAY_URL", "http://127.0.0.1:1"},
      {"GATEWAY_TOKEN", "0123456789abcdef0123456789abcdef"},
      {"PARTICIPANT_JID", "18095550100@s.whatsapp.net"},
      {"FALLBACK_AVATAR_URL", "http://127.0.0.1:8081/includes/img/pngegg.png"},
      {"MAPS_SEARCH_URL", "https://www.google.com"},
      {"WEBHOOK_SECRET", kWebhookSecret},
  };
}

std::map<std::string, std::optional<std::string>> NoWebhookAuth() {
  return {{"WEBHOOK_SECRET", std::nullopt}, {"WEBHOOK_AUTH", "none"}};
}

bool PortOpen(unsigned short port) {
  // Non-blocking with a short wait: a listener that never accepts must not
  // hold the caller for the kernel's connect time-out.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    open = ::poll(&pfd, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  // A connect to a port of the kernel's ephemeral range that nothing
  // listens on now and then gets that very port as its own source and
  // connects to itself (TCP's simultaneous open): that is not a listener.
  // Polled every few milliseconds while hundreds of services started, it
  // let Start return before the service had begun while the test ports
  // were ephemeral ones; it stays for any port a test passes in.
  if (open) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_port == addr.sin_port) {
      open = false;
    }
  }
  ::close(fd);
  return open;
}

unsigned short ServicePort() {
  const std::lock_guard lock(live_mutex);
  return live.empty() ? 8081 : live.front()->Port();
}

namespace {

// The kernel's ephemeral range: the ports it hands out as connections'
// source ports and to binds to port 0.
std::pair<unsigned, unsigned> EphemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

// Whether nothing is bound to the port (a listener, a connection or one in
// TIME_WAIT); a bind without SO_REUSEADDR refuses all of them.
bool Unbound(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

}  // namespace

// A port the kernel picks (bind to port 0) is free only until the kernel
// hands it out again, as some connection's source port or to another bind
// to port 0; with hundreds of tests side by side, a server now and then
// found its port taken between the choice and its own bind. So test ports
// come from outside the ephemeral range, and each is claimed by a lock file
// that this process holds until it ends, which keeps other test processes
// off it while its server stops and starts again.
unsigned short FreePort() {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const auto [ephemeral_low, ephemeral_high] = EphemeralRange();
  // Below the range if there is room there, else above it.
  const unsigned first = ephemeral_low > 12000 ? 10000 : ephemeral_high + 1;
  const unsigned last = ephemeral_low > 12000 ? ephemeral_low - 1 : 65535;
  if (first > last) throw std::runtime_error("no port outside the ephemeral range");
  const fs::path folder = fs::temp_directory_path() / "velomar-test-ports";
  fs::create_directories(folder);
  const unsigned span = last - first + 1;
  // Processes started together begin their search at different ports.
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
  for (unsigned tried = 0; tried < span; ++tried) {
    const auto port = static_cast<unsigned short>(first + next++ % span);
    const int claim = open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (claim < 0) continue;
    if (flock(claim, LOCK_EX | LOCK_NB) == 0 && Unbound(port)) return port;  // held until the process ends
    close(claim);
  }
  throw std::runtime_error("no free port");
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  // A port of its own, so that process tests run side by side; the default
  // avatar is fetched from the service itself, on that port.
  if (const auto it = options_.env.find("PORT"); it != options_.env.end() && it->second) {
    port_ = static_cast<unsigned short>(std::stoi(*it->second));
  } else {
    port_ = FreePort();
    options_.env["PORT"] = std::to_string(port_);
    // try_emplace leaves a value given by the test alone, including a std::nullopt that removes
    // the variable.
    options_.env.try_emplace("FALLBACK_AVATAR_URL",
                             "http://127.0.0.1:" + std::to_string(port_) + "/includes/img/pngegg.png");
  }
  {
    const std::lock_guard lock(live_mutex);
    live.push_back(this);
  }
  // mkdtemp() writes the final name into this string. The service works in "work" below it, while
  // the stdout and stderr files lie beside "work", out of the service's working folder.
  std::string pattern = (fs::temp_directory_path() / "velomar-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = fs::path(pattern) / "work";
  fs::create_directories(dir_);
  if (options_.copy_www) fs::copy(SourceDir() / "www", dir_ / "www", fs::copy_options::recursive);
  if (options_.copy_includes) {
    fs::copy(SourceDir() / "includes", dir_ / "includes", fs::copy_options::recursive);
  }
  if (options_.make_downloads) fs::create_directories(dir_ / "downloads" / "images");
}

// The object leaves the live list first, so ServicePort() no longer hands out its port. The
// process is ended before its folder is removed, and the error code keeps a failed removal from
// throwing out of the destructor.
Service::~Service() {
  {
    const std::lock_guard lock(live_mutex);
    live.erase(std::find(live.begin(), live.end(), this));
  }
  Stop();
  if (output_reader_ >= 0) ::close(output_reader_);
  std::error_code ec;
  fs::remove_all(dir_.parent_path(), ec);
}

// Builds the environment and the output channel, forks, then polls the port until it opens, the
// child ends or the time is up. After a time-out the child keeps running and pid_ stays set, so
// Wait() and Stop() still work on it.
bool Service::Start(std::chrono::milliseconds timeout) {
  // A service left over from another test would answer in our place.
  for (int i = 0; i < 50 && PortOpen(Port()); ++i) std::this_thread::sleep_for(100ms);

  // Later layers win: the test run's own environment, without the controlled names, then the
  // defaults, then the test's options. With NoWebhookAuth(), for example, the default
  // WEBHOOK_SECRET is put in and then erased again.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    // Split at the first "=", since values may hold more of them, as "timeout=2s" in a connection
    // string does.
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : kControlled) env.erase(name);
  for (const auto& [k, v] : DefaultSettings()) env[k] = v;
  for (const auto& [k, v] : options_.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  // These pointers lead into env_lines, which must be complete by now: adding a line could move
  // the strings. The paths and the environment are prepared before fork() so that the child
  // allocates no memory, which could hang if another thread held the allocator's lock.
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  int child_stdout = -1;
  if (options_.stdout_on_terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    output_reader_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(output_reader_);
    ::unlockpt(output_reader_);
    child_stdout = ::open(::ptsname(output_reader_), O_RDWR | O_NOCTTY);
    // Byte-exact output: no "\n" to "\r\n" translation.
    termios tio{};
    ::tcgetattr(child_stdout, &tio);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(child_stdout, TCSANOW, &tio);
    ::fcntl(output_reader_, F_SETFL, O_NONBLOCK);
  } else if (options_.stdout_on_pipe) {
    int ends[2];
    // O_CLOEXEC closes both original ends in the service at exec; the copy that dup2() puts on
    // descriptor 1 stays open. The test thus holds the only reading end.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    output_reader_ = ends[0];
    child_stdout = ends[1];
    ::fcntl(output_reader_, F_SETFL, O_NONBLOCK);
  }

  const std::string binary = ServiceBinary().string();
  const std::string out_path = (dir_.parent_path() / "stdout").string();
  const std::string err_path = (dir_.parent_path() / "stderr").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A failed chdir or exec ends the child with 127, which Start() then finds as its exit status.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // O_TRUNC empties the file on each start, so after a restart Stdout() holds only the new run's
    // output.
    const int out = child_stdout >= 0 ? child_stdout : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The parent drops its copy so that the service's end is the one that counts, and the output
  // ends with the service.
  if (child_stdout >= 0) ::close(child_stdout);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortOpen(Port())) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A death by signal is reported as a shell does it: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// With no process running, it returns the last recorded status at once, or nullopt if none was
// recorded.
std::optional<int> Service::Wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // waitpid() has reaped the child, so its number may be reused; -1 keeps Stop() from
      // signalling a stranger.
      pid_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Does nothing when the process has already been reaped, so a test may call it before the
// destructor does. SIGTERM gets 5 s to work before SIGKILL.
void Service::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!Wait(5s)) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  // The port is free again only once the process is gone.
  for (int i = 0; i < 50 && PortOpen(Port()); ++i) std::this_thread::sleep_for(20ms);
}

// A file is read afresh each time. Bytes from a pipe or terminal can be read only once, so they
// are gathered in read_output_, and each call returns all of them.
std::string Service::Stdout() const {
  if (output_reader_ < 0) return ReadFile(dir_.parent_path() / "stdout");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(output_reader_, buf, sizeof buf);
    // Ends the loop when nothing is waiting, since the descriptor is non-blocking, and also when
    // the other end has closed.
    if (n <= 0) break;
    read_output_.append(buf, static_cast<size_t>(n));
  }
  return read_output_;
}

std::string Service::NewStdout() {
  const std::string all = Stdout();
  // With 100 bytes seen and 130 now there, the last 30 are returned. std::min covers output that
  // became shorter after a restart, where substr() would throw.
  std::string fresh = all.substr(std::min(stdout_seen_, all.size()));
  stdout_seen_ = all.size();
  return fresh;
}

std::string Service::Stderr() const { return ReadFile(dir_.parent_path() / "stderr"); }

bool Service::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, even with a timeout of zero. With a pipe, each look also drains it, which
  // lets a blocked service write on.
  do {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace support
