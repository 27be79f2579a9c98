// The tracking server's command API stand-in as a program, for the local
// demo (scripts/run): the same stand-in the tests run in-process
// (tests/support/fake_command_api.hpp). It takes the bearer token from the
// environment variable TRACKING_API_TOKEN (never from the command line,
// where other users see it) and prints each command it gets, the token
// never.
//   fake_command_api [--port N] [--answer 200|202|400|403|500|hang]
// Listens on 127.0.0.1 (port 8082 unless given) until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fake_command_api.hpp"

namespace {

struct Options {
  unsigned short port = 8082;
  int answer = 200;
};

constexpr const char* kUsage = "usage: TRACKING_API_TOKEN=... fake_command_api [--port N] [--answer 200|202|400|403|500|hang]\n";

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port < 1 || port > 65535) return false;
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--answer" && i + 1 < argc) {
      const std::string_view answer = argv[++i];
      if (answer == "hang") {
        options.answer = support::FakeCommandApi::kHang;
        continue;
      }
      const long status = std::strtol(argv[i], nullptr, 10);
      if (status < 200 || status > 599) return false;
      options.answer = static_cast<int>(status);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* token = std::getenv("TRACKING_API_TOKEN");
  if (!Parse(argc, argv, options) || token == nullptr || *token == '\0') {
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
    support::FakeCommandApi api(token, options.port);
    api.KeepRecords(false);
    api.AnswerWith(options.answer);
    std::mutex output;
    api.OnRequest([&api, &output](const support::GatewayRequest& r) {
      const support::GatewayAnswer answer = api.Answer(r);
      const std::string status = answer.raw.empty() && answer.trickled.empty() ? std::to_string(answer.status) : "no answer";
      const std::lock_guard lock(output);
      std::cout << "tracking API <- " << r.method << ' ' << r.path << ' ' << r.body << " -> " << status << std::endl;
    });
    std::cerr << "fake command API on " << api.URL() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
