// Velomar: the chat-bot back end of a GPS fleet-tracking platform.
// Reads the settings, builds the service's parts from them in a fixed order
// and hands them to the handlers, then serves HTTP until SIGTERM or SIGINT
// and the drain that follows (or until the listener fails). This is the one
// place that decides how the process ends: 0 after a stop, 1 when the
// listener could not be opened or failed, 2 for settings and templates an
// operator must fix, each failure with its line on standard error.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "conn/conn.hpp"
#include "conn/querys.hpp"
#include "functions/functions.hpp"
#include "gps/gps.hpp"
#include "platform/allocator.hpp"
#include "platform/console/console.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/json/decode.hpp"
#include "platform/mysql/db.hpp"
#include "platform/open_files.hpp"
#include "routes/bot/analisis.hpp"
#include "routes/bot/pipeline.hpp"
#include "routes/bot/queue_mode.hpp"
#include "routes/bot/redelivery.hpp"
#include "routes/metrics.hpp"
#include "routes/readiness_checks.hpp"
#include "routes/routes.hpp"
#include "routes/service.hpp"
#include "routes/handlers/webhook_auth.hpp"
#include "routes/gateway/webpost.hpp"
#include "settings/settings.hpp"

namespace {

// Start-up failures an operator must fix (settings, templates) end the
// process with this status, after their lines on standard error.
constexpr int kStartFailure = 2;
// A listener that could not be opened (the port in use) or that failed,
// and anything else that ends the process unplanned: a supervisor's
// restart-on-failure must see it.
constexpr int kFailure = 1;

// Threads that write downloaded pictures: a write takes milliseconds, so two
// keep up with any rate of messages the gateway sends.
constexpr std::size_t kFileThreads = 2;

// Every way out of main passes here: the lines still queued for standard
// output (and error) go out first, unless it stays blocked.
int End(int status) {
  platform::console::Flush(platform::console::kExitFlush);
  return status;
}

// Blocks from this size on come from mappings of their own, given back to
// the system when freed: a request body, its decoded event and their
// copies (an event is a few KiB; anything this large is an outlier whose
// memory must not stay with the process).
constexpr std::size_t kOwnMappingFrom = 128u << 10;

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

  const functions::Tracking tracking(gps::Open(config.trackingDSN));
  const platform::mysql::DB contacts_db = conn::Open(config.contactsDSN);
  const conn::ContactBook contacts(contacts_db);
  routes::RedeliveryGuard redelivery(contacts_db, config.redeliveryWindow);
  redelivery.Start();
  // The databases' statements block: each database's run on threads of
  // their own, as many as its handle opens connections, so that a database
  // that hangs holds only the messages that wait for it. Built after the
  // parts whose calls they run, so that they stop first.
  platform::BlockingPool tracking_calls(platform::mysql::kMaxOpen);
  platform::BlockingPool contacts_calls(platform::mysql::kMaxOpen);
  platform::BlockingPool file_writes(kFileThreads);
  routes::Gateway gateway(
      {
          .url = config.gatewayURL,
          .token = config.gatewayToken,
          .participant = config.participantJID,
          .fallback_avatar_url = config.fallbackAvatarURL,
      },
      file_writes);
  auto [templates, templates_err] = routes::LoadTemplates();
  if (templates_err) {
    platform::console::WriteError(templates_err.Message() + "\n");
    return End(kStartFailure);
  }

  const bool queue_mode = config.delivery == settings::Delivery::kQueue;
  routes::Metrics metrics(queue_mode);
  // Queue mode: the webhook stores chat messages, and workers run them.
  std::optional<routes::QueueMode> queue;
  if (queue_mode) queue.emplace(config, contacts_db, metrics);

  // Readiness is checked in the background, so that /readyz never waits.
  platform::Readiness readiness(routes::ReadinessChecks(config));
  readiness.Start();

  const routes::Service service{
      .settings = config,
      .tracking = tracking,
      .tracking_calls = tracking_calls,
      .contacts = contacts,
      .contacts_calls = contacts_calls,
      .gateway = gateway,
      .templates = templates,
      .redelivery = redelivery,
      // A timer: thousands of dialogues may wait at once, holding no thread.
      .pause = [] { return routes::TimerPause(routes::kReplyPause); },
      .metrics = metrics,
      .queue = queue ? &queue->Store() : nullptr,
      .queued = [&queue] { queue->Notify(); },
      .readiness = &readiness,
  };
  if (queue) queue->Start([&service](const routes::MessageInfo& message) { return routes::Pipeline(service, message); });
  platform::console::Println("Starting Velomar");
  // Events are decoded on the server's event loops and handler threads,
  // which live long and decode one event after another: they keep their
  // parsers.
  const routes::ServeEnd served = routes::StartSrv(service, [] { platform::json::KeepParsersOnThisThread(); });
  bool work_left = served.work_left;
  const int status = served.failed ? kFailure : 0;
  // The queue's workers finish what they hold once the webhook is closed.
  if (queue && queue->Stop(config.drainTimeout)) work_left = true;
  if (readiness.Stop()) work_left = true;
  // Messages cut by the drain limit may still use the service's parts and
  // the settings (and wait in the pools' threads), which returning would
  // tear down.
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
