// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Reads the settings, builds the service's parts from them in a fixed order
// and hands them to the handlers, then serves HTTP until SIGTERM or SIGINT
// and the drain that follows (or until the listener fails). This is the one
// place that decides to end the process at start.
#include <cstdlib>

#include "conn/conn.hpp"
#include "conn/querys.hpp"
#include "functions/functions.hpp"
#include "gps/gps.hpp"
#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/idle_wait.hpp"
#include "platform/json_decode.hpp"
#include "platform/open_files.hpp"
#include "routes/bot/analisis.hpp"
#include "routes/bot/redelivery.hpp"
#include "routes/metrics.hpp"
#include "routes/routes.hpp"
#include "routes/service.hpp"
#include "routes/handlers/webhook_auth.hpp"
#include "routes/gateway/webpost.hpp"
#include "settings/settings.hpp"

namespace {

// Start-up failures an operator must fix (settings, templates) end the
// process with this status, after their lines on standard error.
constexpr int kStartFailure = 2;
constexpr const char* kQueueNotYet = "settings: DELIVERY=queue is not available in this build yet; use DELIVERY=direct\n";

}  // namespace

int main() {
  const auto [config, settings_err] = settings::Load();
  if (settings_err) {
    platform::console::WriteError(settings_err.Message());
    return kStartFailure;
  }
  // The queue's workers run a message's steps as coroutines, which the
  // webhook does not have yet: until then queue mode is refused rather than
  // run as direct behind the operator's back.
  if (config.delivery == settings::Delivery::kQueue) {
    platform::console::WriteError(kQueueNotYet);
    return kStartFailure;
  }
  // Each held request keeps a descriptor for as long as its dialogue lasts.
  if (platform::Error err = platform::RaiseOpenFilesLimit()) platform::console::Println(err);
  platform::console::InitColours();
  platform::http_client::Init();  // before any thread exists
  routes::WarnIfUnauthenticated(config);

  const functions::Tracking tracking(gps::Open(config.trackingDSN));
  const platform::mysql::DB contacts_db = conn::Open(config.contactsDSN);
  const conn::ContactBook contacts(contacts_db);
  routes::RedeliveryGuard redelivery(contacts_db, config.redeliveryWindow);
  redelivery.Start();
  routes::Gateway gateway({
      .url = config.gatewayURL,
      .token = config.gatewayToken,
      .participant = config.participantJID,
      .fallback_avatar_url = config.fallbackAvatarURL,
  });
  auto [templates, templates_err] = routes::LoadTemplates();
  if (templates_err) {
    platform::console::WriteError(templates_err.Message() + "\n");
    return kStartFailure;
  }

  routes::Metrics metrics(config.delivery == settings::Delivery::kQueue);

  const routes::Service service{
      .settings = config,
      .tracking = tracking,
      .contacts = contacts,
      .gateway = gateway,
      .templates = templates,
      .redelivery = redelivery,
      // The pause holds its thread for seconds; the thread's unused stack is
      // handed back meanwhile, since thousands of dialogues may wait at once.
      .pause = [] { platform::IdleWait(routes::kReplyPause); },
      .metrics = metrics,
  };
  platform::console::Println("Starting Velomar");
  // Events are decoded on the server's event loops, which live long and
  // decode one event after another: they keep their parsers.
  const bool work_left = routes::StartSrv(service, [] { platform::json::KeepParsersOnThisThread(); });
  // Threads of messages cut by the drain limit still use the service's
  // parts and the settings, which returning would tear down.
  if (work_left) std::_Exit(0);
  return 0;
}
