// The stand-in messaging gateway as a program, for the local demo
// (scripts/run) and the benchmarks (bench/run): the same stand-in the tests
// run in-process (tests/support/fake_gateway.hpp), answering the three
// requests the service makes as current gateways do, at once.
//   fake_gateway [--port N] [--print-texts] [--log-sends] [--no-avatar] [--avatar-get-only]
// --print-texts  each text the service sends as "-> <recipient>: <text>"
// --log-sends    each request as "<path> <Phone> <CLOCK_MONOTONIC ns>", for
//                the bench's pause measurements
// --no-avatar    avatar queries answered with code 500, so that the service
//                fetches its default picture
// --avatar-get-only
//                avatar queries taken as GET only, a POST getting an empty
//                405, as gateways before late 2022 did (current ones take
//                POST only)
// Listens on 127.0.0.1 (port 8080 unless given) until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_gateway.hpp"

namespace {

struct Options {
  unsigned short port = 8080;
  bool print_texts = false;
  bool log_sends = false;
  bool no_avatar = false;
  bool avatar_get_only = false;
};

constexpr const char* kUsage =
    "usage: fake_gateway [--port N] [--print-texts] [--log-sends] [--no-avatar] [--avatar-get-only]\n";

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port < 1 || port > 65535) return false;
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--print-texts") {
      options.print_texts = true;
    } else if (arg == "--log-sends") {
      options.log_sends = true;
    } else if (arg == "--no-avatar") {
      options.no_avatar = true;
    } else if (arg == "--avatar-get-only") {
      options.avatar_get_only = true;
    } else {
      return false;
    }
  }
  return true;
}


}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The signals are waited for below; threads started from here inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    support::FakeGateway gateway(options.port);
    gateway.KeepRecords(false);
    std::mutex output;
    gateway.OnRequest([&options, &output](const support::GatewayRequest& r) {
      if (options.log_sends && r.path.rfind("/pictures/", 0) != 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch()).count();
        const std::lock_guard lock(output);
        std::cout << r.path << ' ' << support::JsonString(r.body, "Phone") << ' ' << ns << std::endl;
      }
      if (options.print_texts && r.path == "/chat/send/text") {
        const std::lock_guard lock(output);
        std::cout << "-> " << support::JsonString(r.body, "Phone") << ": " << support::JsonString(r.body, "Body") << std::endl;
      }
    });
    if (options.avatar_get_only) gateway.SetAvatarMethod(support::AvatarMethod::kGetOnly);
    if (options.no_avatar) {
      const std::string method = options.avatar_get_only ? "GET" : "POST";
      gateway.SetScenario([method](const support::GatewayRequest& r) -> std::optional<support::GatewayAnswer> {
        // The other method keeps its 405.
        if (r.path != "/user/avatar" || r.method != method) return std::nullopt;
        return support::GatewayAnswer::Json(R"({"code":500,"error":"no profile picture","success":false})", 500);
      });
    }
    std::cerr << "fake gateway on " << gateway.URL() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
