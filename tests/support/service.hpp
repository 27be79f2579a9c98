// The service as a process: a temporary working folder with the shipped
// www/ and includes/ (and an empty downloads/images/), build/velomar started
// in it with chosen settings, its standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using namespace std::chrono_literals;

struct ServiceOptions {
  // Settings and other variables; merged over DefaultSettings(). A value of
  // std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env = {};
  bool copy_www = true;
  bool copy_includes = true;
  bool make_downloads = true;
  // Run with standard output on a pseudo-terminal instead of a file.
  bool stdout_on_terminal = false;
  // Run with standard output on a pipe instead of a file. The test reads
  // the pipe only inside Stdout() (and the calls built on it): in between,
  // the pipe fills up and stays full, as one whose reader stopped.
  bool stdout_on_pipe = false;
};

// The webhook secret of DefaultSettings: tests post events the way a
// deployment's gateway does, with ?secret= (see support::WebhookTarget).
inline constexpr const char* kWebhookSecret = "test-webhook-secret-5e1f";

// Settings that start the service with no reachable database or gateway.
std::map<std::string, std::string> DefaultSettings();

// Settings over DefaultSettings for a test about something other than
// webhook authentication that posts to "/webhook" without the secret.
std::map<std::string, std::optional<std::string>> NoWebhookAuth();

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The working folder (removed with the object).
  const std::filesystem::path& Dir() const { return dir_; }

  // The port it listens on: the PORT setting given, else one found free
  // when the object was made (FALLBACK_AVATAR_URL then points at it too).
  unsigned short Port() const { return port_; }

  // Starts the binary; returns true once its port accepts connections,
  // false when the process ended first or nothing listened within the time.
  bool Start(std::chrono::milliseconds timeout = 20s);
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  // Ends the process (SIGTERM, then SIGKILL).
  void Stop();
  pid_t Pid() const { return pid_; }

  std::string Stdout() const;
  // What the service printed on standard output since the last call.
  std::string NewStdout();
  std::string Stderr() const;
  // Waits until standard output contains the text.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s) const;

 private:
  ServiceOptions options_;
  unsigned short port_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int output_reader_ = -1;  // the terminal's or pipe's end read by Stdout()
  std::optional<int> status_;
  mutable std::string read_output_;
  std::size_t stdout_seen_ = 0;  // of Stdout(), for NewStdout
};

// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(unsigned short port);

// A port that nothing is bound to, outside the kernel's ephemeral range,
// kept for this process until it ends.
unsigned short FreePort();

}  // namespace support
