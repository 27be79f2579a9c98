// The alerts' tables in the contacts database (schema/alerts.sql): the
// events taken in, the muted phones, and the last alert told per device,
// type and recipient. The stores' error policy (platform/mysql/database.hpp);
// it prints nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/mysql/database.hpp"

namespace alerts {

template <class T>
using Awaited = boost::asio::awaitable<platform::Result<T>>;

enum class Taken {
  kStored,  // new: committed
  kRepeat,  // its event.id is there already: nothing changed
};

// An event taken in whose alerts are not yet queued.
struct PendingEvent {
  std::int64_t event_id = 0;
  std::int64_t device_id = 0;
  std::string payload;
};

// What becomes of one recipient of an event.
enum class Verdict {
  kSend,        // queued (its last-told row now names this event)
  kMuted,       // the phone answered ALERTAS NO
  kSuppressed,  // the device's same type was told within the minimum interval
};

struct Recipients {
  std::int64_t device_id = 0;
  std::string type;
  std::int64_t event_id = 0;
  std::chrono::sys_time<std::chrono::milliseconds> time{};
  std::vector<std::string> phones;  // the recipients' digits
};

class AlertStore {
 public:
  // db: the contacts database; it outlives the store.
  explicit AlertStore(const platform::mysql::Database& db) : db_(db) {}

  // Creates the tables when missing.
  Awaited<void> Create() const;

  // Stores the event under its id, answered within `most` (past it: an
  // error; the statement may still commit).
  Awaited<Taken> Take(std::int64_t event_id, std::int64_t device_id, std::string type, std::string payload,
                      std::chrono::milliseconds most) const;
  // Events taken in within the window whose alerts were never queued.
  Awaited<std::vector<PendingEvent>> Pending(std::chrono::seconds window) const;
  Awaited<void> MarkFannedOut(std::int64_t event_id) const;

  // In one transaction, for each phone in order: muted, suppressed (its
  // last-told row of this device and type is another event within
  // `interval` of this one's time), or to send (the row then names this
  // event). Asked again for the same event, a phone it was to be sent to
  // is to be sent again (its row names this event).
  Awaited<std::vector<Verdict>> Decide(Recipients recipients, std::chrono::milliseconds interval) const;

  // ALERTAS NO (true) and ALERTAS SI (false) for the phone's digits.
  Awaited<void> SetMuted(std::string phone, bool muted) const;

 private:
  const platform::mysql::Database& db_;
};

// The phones of the users linked to the device in tc_user_device whose
// phone is not empty, lowest user id first, as stored. db: the tracking
// database.
Awaited<std::vector<std::string>> LinkedPhones(const platform::mysql::Database& db, std::int64_t device_id);

}  // namespace alerts
