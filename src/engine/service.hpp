// The engine commands as the service runs them: the stores on the two
// databases, the command API client, the counts on /metrics
// (velomar_engine_commands_total by outcome) and the Commands on them.
// Built by the service only when the settings turn the commands on.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>

#include "engine/api_client.hpp"
#include "engine/engine.hpp"
#include "engine/stores.hpp"
#include "platform/mysql/database.hpp"
#include "settings/settings.hpp"

namespace engine {

class Service {
 public:
  // The databases and the registry outlive the service. Starts nothing.
  Service(const settings::Settings& config, const platform::mysql::Database& tracking,
          const platform::mysql::Database& contacts, prometheus::Registry& registry);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start step: creates the two tables when missing; a database out of
  // reach is printed and not fatal (commands then answer that the service
  // is unavailable until it is back and the tables are there). Blocks.
  void Start() const;

  const Commands& Dialogue() const { return commands_; }

 private:
  DeviceFacts devices_;
  PendingStore pending_;
  AuditStore audit_;
  CommandApi api_;
  std::array<prometheus::Counter*, std::size(kOutcomes)> counts_{};
  Commands commands_;
};

}  // namespace engine
