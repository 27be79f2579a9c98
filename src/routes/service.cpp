// The service's parts, built in one place.
#include "routes/service.hpp"

#include <utility>

#include "conn/conn.hpp"
#include "gps/gps.hpp"
#include "platform/console/console.hpp"
#include "routes/readiness_checks.hpp"
#include "routes/routes.hpp"

namespace routes {

namespace {

// Threads that write downloaded pictures: a write takes milliseconds, so two
// keep up with any rate of messages the gateway sends.
constexpr std::size_t kFileThreads = 2;

}  // namespace

Service::Service(const ::settings::Settings& config, platform::mysql::DB tracking_handle,
                 platform::mysql::DB contacts_handle, platform::text_template::Set page_templates)
    : settings(config),
      metrics(config.delivery == ::settings::Delivery::kQueue),
      tracking_db(std::move(tracking_handle)),
      contacts_db(std::move(contacts_handle)),
      tracking(tracking_db),
      contacts(contacts_db),
      file_writes(kFileThreads),
      gateway(
          {
              .url = config.gatewayURL,
              .token = config.gatewayToken,
              .participant = config.participantJID,
              .fallback_avatar_url = config.fallbackAvatarURL,
              .avatar_method = config.gatewayAvatarMethod,
          },
          file_writes),
      engine(config.EngineCommandsOn()
                 ? std::make_unique<const engine::Service>(config, tracking_db, contacts_db, metrics.Registry())
                 : nullptr),
      alerts(settings.alerts.On() ? std::make_unique<::alerts::Alerts>(settings, contacts_db, tracking_db, gateway,
                                                                       metrics.Registry())
                                  : nullptr),
      templates(std::move(page_templates)),
      steps{
          .tracking = tracking,
          .contacts = contacts,
          .gateway = gateway,
          // A timer: thousands of dialogues may wait at once, holding no thread.
          .pause = [] { return TimerPause(kReplyPause); },
          .maps_search_url = config.mapsSearchURL,
          .engine = engine ? &engine->Dialogue() : nullptr,
          .set_alerts_muted = alerts ? [a = alerts.get()](const std::string& phone,
                                                          bool muted) { return a->SetMuted(phone, muted); }
                                     : std::function<boost::asio::awaitable<platform::Result<void>>(
                                           const std::string&, bool)>(),
      },
      delivery(settings, contacts_db, steps, metrics),
      readiness(ReadinessChecks(config)) {}

platform::Result<std::unique_ptr<Service>> BuildService(const settings::Settings& config) {
  // Before the databases' start steps, whose lines operators read as one block.
  if (!config.EngineCommandsOn()) {
    platform::console::Println("ON/OFF are acknowledged only: TRACKING_API_URL is not set");
  }
  platform::mysql::DB tracking_db = gps::Open(config.trackingDSN);
  platform::mysql::DB contacts_db = conn::Open(config.contactsDSN);
  auto [templates, templates_err] = LoadTemplates();
  if (templates_err) return templates_err;
  auto service = std::make_unique<Service>(config, std::move(tracking_db), std::move(contacts_db), std::move(templates));
  if (service->alerts) service->alerts->AddKindsTo(service->delivery);
  service->delivery.Start();
  if (service->engine) service->engine->Start();
  if (service->alerts) service->alerts->Start();
  // Checked in the background from now on, so that /readyz never waits.
  service->readiness.Start();
  return service;
}

}  // namespace routes
