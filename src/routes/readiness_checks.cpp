// Readiness checks of the databases and the queue.
#include "routes/readiness_checks.hpp"

#include "delivery/queue_ready.hpp"
#include "platform/mysql/db.hpp"

namespace routes {

namespace {
// One connection each, kept open between checks: a check is a ping on it
// (a new connection, and so a new login, once it has broken).
constexpr platform::mysql::PoolLimits kCheckPool{.max_open = 1};

// A handle whose connection string does not parse fails every call with
// the parse error, which never shows the password.
platform::mysql::DB CheckHandle(const std::string& dsn) {
  return platform::mysql::DB::Open(dsn, kCheckPool).first;
}
}  // namespace

std::vector<platform::ReadinessCheck> ReadinessChecks(const settings::Settings& s) {
  std::vector<platform::ReadinessCheck> checks;
  checks.push_back({"tracking database", [db = CheckHandle(s.trackingDSN)] { return db.Ping(); }});
  const platform::mysql::DB contacts = CheckHandle(s.contactsDSN);
  checks.push_back({"contacts database", [contacts] { return contacts.Ping(); }});
  if (s.delivery == settings::Delivery::kQueue) {
    checks.push_back({"message queue", [contacts] { return delivery::QueueTablesUsable(contacts); }});
  }
  return checks;
}

}  // namespace routes
