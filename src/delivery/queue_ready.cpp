// The queue tables' readiness probe.
#include "delivery/queue_ready.hpp"

#include <cstdint>
#include <string_view>

namespace delivery {

namespace {
// Reads through the primary key of each table: no rows, whatever its size.
constexpr std::string_view kProbes[] = {
    "SELECT COUNT(*) FROM message_queue WHERE id = 0",
    "SELECT COUNT(*) FROM deliveries WHERE id = 0",
};
}  // namespace

platform::Error QueueTablesUsable(const platform::mysql::DB& db) {
  for (const std::string_view probe : kProbes) {
    std::int64_t count = 0;
    if (platform::Error error = db.QueryRow(probe, {}, {&count})) return error;
  }
  return platform::Error();
}

}  // namespace delivery
