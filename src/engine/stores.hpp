// What the engine commands keep and read in the databases, each call
// awaited (the stores' error policy, platform/mysql/database.hpp; nothing
// here prints):
// - DeviceFacts, on the tracking database (read-only): whether a device is
//   linked to a user in tc_user_device, its name and its last position;
// - PendingStore, on the contacts database: the command each chat was
//   asked to confirm (engine_pending), claimed by one SI only;
// - AuditStore, on the contacts database: one row per decision
//   (engine_commands), and the chat's recent requests for the rate limit.
// Times are the database server's UTC clock, so that instances with
// skewed clocks agree on a command's window.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/decision.hpp"
#include "platform/error.hpp"
#include "platform/mysql/database.hpp"

namespace engine {

template <class T>
using Awaited = boost::asio::awaitable<platform::Result<T>>;

// A device linked to the user.
struct OwnedDevice {
  std::string name;
  std::optional<LastPosition> position;  // none: it never reported
};

class DeviceFacts {
 public:
  explicit DeviceFacts(const platform::mysql::Database& tracking) : db_(tracking) {}
  // The device when tc_user_device links it to the user; nullopt when not.
  Awaited<std::optional<OwnedDevice>> Owned(std::int64_t user_id, std::int64_t device_id) const;

 private:
  const platform::mysql::Database& db_;
};

// A command waiting for its SI.
struct Pending {
  std::string chat;
  std::string phone;
  std::int64_t user_id = 0;
  std::int64_t device_id = 0;
  std::string device_name;
  Type type = Type::kStop;
};

// What an SI found.
struct Claim {
  enum Kind { kNone, kExpired, kLive } kind = kNone;
  Pending pending;  // for kExpired and kLive
};

class PendingStore {
 public:
  explicit PendingStore(const platform::mysql::Database& contacts) : db_(contacts) {}
  // Creates the table when it is missing (an account without CREATE still
  // succeeds when it is there).
  Awaited<void> Create() const;
  // Stores the command as the chat's one pending command, replacing any
  // other, to be confirmed within the window.
  Awaited<void> Put(Pending pending, std::chrono::seconds window) const;
  // Takes the chat's pending command away, in one transaction that locks
  // its row: of two SIs on any instances, one finds it and the other
  // finds none. kExpired when it was past its window.
  Awaited<Claim> Take(std::string chat) const;

 private:
  const platform::mysql::Database& db_;
};

// One decision, as the audit table keeps it.
struct AuditRow {
  std::string chat;
  std::string phone;
  std::optional<std::int64_t> user_id;  // none: not a registered user
  std::int64_t device_id = 0;
  Type type = Type::kStop;
  Outcome outcome = Outcome::kAsked;
  std::optional<int> http_status;  // the tracking server's answer, when one came
};

class AuditStore {
 public:
  explicit AuditStore(const platform::mysql::Database& contacts) : db_(contacts) {}
  Awaited<void> Create() const;
  Awaited<void> Record(AuditRow row) const;
  // The chat's ON and OFF requests with a device ID in the last hour:
  // those asked and those refused for the owner or the speed.
  Awaited<std::int64_t> RecentRequests(std::string chat) const;

 private:
  const platform::mysql::Database& db_;
};

}  // namespace engine
