// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Reads the settings, builds the service from them (BuildService), then
// serves HTTP until SIGTERM or SIGINT and the drain that follows (or until
// the listener fails). This is the one place that decides to end the
// process at start.
#include <cstdlib>

#include "platform/console/console.hpp"
#include "platform/json/decode.hpp"
#include "platform/open_files.hpp"
#include "routes/handlers/webhook_auth.hpp"
#include "routes/routes.hpp"
#include "routes/service.hpp"
#include "settings/settings.hpp"

namespace {

// Start-up failures an operator must fix (settings, templates) end the
// process with this status, after their lines on standard error.
constexpr int kStartFailure = 2;

// Every way out of main passes here: the lines still queued for standard
// output (and error) go out first, unless it stays blocked.
int End(int status) {
  platform::console::Flush(platform::console::kExitFlush);
  return status;
}

}  // namespace

int main() {
  const auto [config, settings_err] = settings::Load();
  if (settings_err) {
    platform::console::WriteError(settings_err.Message());
    return End(kStartFailure);
  }
  // Each held request keeps a descriptor for as long as its dialogue lasts.
  if (platform::Error err = platform::RaiseOpenFilesLimit()) platform::console::Println(err);
  platform::console::InitColours();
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
  bool work_left = routes::StartSrv(service, [] { platform::json::KeepParsersOnThisThread(); });
  // The queue's workers finish what they hold once the webhook is closed.
  if (service.delivery.Stop(service.settings.drainTimeout)) work_left = true;
  // Messages cut by the drain limit may still use the service's parts (and
  // wait in the databases' threads), which returning would tear down.
  if (work_left) std::_Exit(End(0));
  return End(0);
}
