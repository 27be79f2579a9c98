// The engine commands' parts, wired.
#include "engine/service.hpp"

#include <prometheus/family.h>

#include "platform/console/console.hpp"
#include "platform/run_here.hpp"

namespace engine {
namespace {

// Joins the engine commands to their stores, the API client and the outcome counters, and creates
// their tables at start. The constructor hands Commands a set of callbacks that reach back into
// this object's members, then registers the counters those callbacks increment. Start runs the two
// table creations one after the other and only prints a failure, so the service can come up
// without them.
constexpr const char* kTablesMissing =
    "Engine commands: the tables engine_commands and engine_pending could not be made sure of; ON and OFF answer "
    "that the service is unavailable until they are there:";

}  // namespace

// The callbacks capture this, so the object must stay at one address for as long as commands_ is
// used. They run only when a command is handled, by which time the body has filled counts_.
Service::Service(const settings::Settings& config, const platform::mysql::Database& tracking,
                 const platform::mysql::Database& contacts, prometheus::Registry& registry)
    : devices_(tracking),
      pending_(contacts),
      audit_(contacts),
      api_(config.trackingApiURL, config.trackingApiToken),
      commands_(
          Parts{
              .owned = [this](std::int64_t user_id, std::int64_t device_id) { return devices_.Owned(user_id, device_id); },
              .recent_requests = [this](std::string chat) { return audit_.RecentRequests(std::move(chat)); },
              .put = [this](Pending pending, std::chrono::seconds window) {
                return pending_.Put(std::move(pending), window);
              },
              .take = [this](std::string chat) { return pending_.Take(std::move(chat)); },
              .record = [this](AuditRow row) { return audit_.Record(std::move(row)); },
              .send = [this](std::int64_t device_id, Type type) { return api_.Send(device_id, type); },
              .counted = [this](Outcome outcome) { counts_[static_cast<std::size_t>(outcome)]->Increment(); },
          },
          Limits{
              .confirm_window = config.engineConfirmWindow,
              .stop_max_kmh = config.engineStopMaxSpeedKmh,
              .per_hour = config.engineCommandsPerHour,
          }) {
  auto& family = prometheus::BuildCounter()
                     .Name("velomar_engine_commands_total")
                     .Help("Engine command decisions (ON and OFF to the tracking server), by outcome")
                     .Register(registry);
  // The enum value is the array index, from kAsked at 0 to kFailed at 9. An outcome left out of
  // kOutcomes would have no counter to increment. Adding them all here also exports each one at
  // zero before its first decision.
  for (const Outcome outcome : kOutcomes) {
    counts_[static_cast<std::size_t>(outcome)] = &family.Add({{"outcome", std::string(OutcomeName(outcome))}});
  }
}

void Service::Start() const {
  auto pending = platform::RunHere(pending_.Create());
  // The audit table is not tried once the pending one has failed; both stores are built on the
  // contacts database.
  auto audit = pending ? platform::RunHere(audit_.Create()) : platform::Result<void>();
  if (!pending) platform::console::Println(kTablesMissing, pending.error());
  if (!audit) platform::console::Println(kTablesMissing, audit.error());
}

}  // namespace engine
