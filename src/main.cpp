// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Reads the settings, builds the service from them (BuildService), then
// serves HTTP until SIGTERM or SIGINT and the drain that follows (or until
// the listener fails). This is the one place that decides how the process
// ends: 0 after a stop, 1 when the listener could not be opened or failed,
// 2 for settings and templates an operator must fix, each failure with its
// line on standard error.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/allocator.hpp"
#include "platform/console/console.hpp"
#include "platform/json/decode.hpp"
#include "platform/open_files.hpp"
#include "routes/bot/analisis.hpp"
#include "routes/handlers/webhook_auth.hpp"
#include "routes/routes.hpp"
#include "routes/service.hpp"
#include "settings/settings.hpp"

namespace {

// Start-up failures an operator must fix (settings, templates) end the
// process with this status, after their lines on standard error.
constexpr int kStartFailure = 2;
// A listener that could not be opened (the port in use) or that failed,
// and anything else that ends the process unplanned: a supervisor's
// restart-on-failure must see it.
constexpr int kFailure = 1;

// Blocks from this size on come from mappings of their own, given back to
// the system when freed: a request body, its decoded event and their
// copies (an event is a few KiB; anything this large is an outlier whose
// memory must not stay with the process).
constexpr std::size_t kOwnMappingFrom = 128u << 10;

// Every way out of main passes here: the lines still queued for standard
// output (and error) go out first, unless it stays blocked.
int End(int status) {
  platform::console::Flush(platform::console::kExitFlush);
  return status;
}

int Run() {
  platform::ReturnLargeBlocks(kOwnMappingFrom);
  const auto [config, settings_err] = settings::Load();
  if (settings_err) {
    platform::console::WriteError(settings_err.Message());
    return End(kStartFailure);
  }
  // Each held request keeps a descriptor for as long as its dialogue lasts.
  if (platform::Error err = platform::RaiseOpenFilesLimit()) platform::console::Println(err);
  platform::console::InitColours();
  // One event prints at most this much of each field it has, however large.
  platform::console::LimitOperands(routes::kLongestText);
  routes::WarnIfUnauthenticated(config);

  auto built = routes::BuildService(config);
  if (!built) {
    platform::console::WriteError(built.error().Message() + "\n");
    return End(kStartFailure);
  }
  routes::Service& service = **built;
  platform::console::Println("Starting Velomar");
  // Events are decoded on the server's event loops and handler threads,
  // which live long and decode one event after another: they keep their
  // parsers.
  const routes::ServeEnd served = routes::StartSrv(service, [] { platform::json::KeepParsersOnThisThread(); });
  bool work_left = served.work_left;
  const int status = served.failed ? kFailure : 0;
  // The queue's workers finish what they hold once the webhook is closed.
  if (service.delivery.Stop(service.settings.drainTimeout)) work_left = true;
  if (service.readiness.Stop()) work_left = true;
  // Messages cut by the drain limit, and a readiness check that still waits
  // for its database, may still use the service's parts (and wait in the
  // databases' threads), which returning would tear down.
  if (work_left) std::_Exit(End(status));
  return End(status);
}

}  // namespace

int main() {
  // Anything thrown out of the start-up (no thread, no memory) ends the
  // process with one line, as every other start-up failure does.
  try {
    return Run();
  } catch (const std::exception& e) {
    platform::console::WriteError(std::string("velomar: ") + e.what() + "\n");
    return End(kFailure);
  }
}
