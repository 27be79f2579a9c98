// The message queue of the contacts database (schema/message_queue.sql),
// for DELIVERY=queue: the webhook stores each chat message, and workers of
// every instance sharing the database take them one at a time with a lease.
// Each call is one statement or one short transaction, blocking its thread:
// callers on an event loop run them off it. Errors come back as values,
// never thrown; their kind is a QueueErrc or a platform::mysql::Errc.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/mysql/db.hpp"

namespace conn {

enum class QueueErrc {
  // Renew, Finish, Retry, Fail or Release on a message this owner no longer
  // holds: its lease expired and another worker took it (that one runs it
  // again from its start), or it is finished.
  kLeaseLost = 1,
  // Enqueue of a message the table cannot key or hold: no message ID, a
  // chat or ID longer than kDeliveryKeyMax, an event over kQueuedEventMax.
  kNotQueueable,
};

const boost::system::error_category& QueueErrorCategory();

inline boost::system::error_code make_error_code(QueueErrc e) { return {static_cast<int>(e), QueueErrorCategory()}; }

// The largest event stored (bytes): well under the server's default
// max_allowed_packet (16 MiB), which the row must pass through.
inline constexpr std::size_t kQueuedEventMax = 8 << 20;

// Whether the table can key and hold the message (else Enqueue refuses it
// with kNotQueueable): a message ID, a chat and an ID of at most
// kDeliveryKeyMax bytes, an event of at most kQueuedEventMax.
bool Queueable(std::string_view chat, std::string_view message_id, std::size_t event_size);

enum class Enqueued {
  kStored,  // new: committed with its deliveries row
  kRepeat,  // this chat and message ID were recorded before: nothing stored
};

// A message as a worker gets it.
struct QueuedMessage {
  std::int64_t id = 0;  // the row; arrival order
  std::string chat;
  std::string message_id;
  std::string event;      // the Message event's JSON as received
  std::int64_t attempts = 0;  // earlier runs that ended in a retry
};

// The messages waiting to be taken (ready, not leased), for the metrics.
struct QueueDepth {
  std::int64_t ready = 0;              // at most kDepthCap
  std::chrono::milliseconds oldest{};  // since the oldest of them arrived; 0 when none
};

// Counted up to this many, so that a scrape's query stays short however
// far behind the workers are.
inline constexpr std::int64_t kDepthCap = 100000;

// The delay before the next run of a message whose run ended in a retry
// (a gateway transport failure), after `attempts` such runs before it; none
// when the delays are used up and the message is to be marked failed.
std::optional<std::chrono::milliseconds> RetryDelay(std::int64_t attempts,
                                                    const std::vector<std::chrono::milliseconds>& delays);

class MessageQueue {
 public:
  explicit MessageQueue(platform::mysql::DB db) : db_(std::move(db)) {}

  // Creates the deliveries table and this one when missing. An account
  // without CREATE still succeeds when both are there and can be read.
  platform::Error Create() const;

  // Stores the message in one transaction with its deliveries row; a repeat
  // (the deliveries row, or a queued row, is there) changes nothing.
  std::pair<Enqueued, platform::Error> Enqueue(std::string_view chat, std::string_view message_id,
                                               std::string_view event) const;

  // Leases the oldest ready message whose chat has no earlier unfinished
  // message and no message leased, to owner until the lease ends. None
  // (without an error) when there is nothing to take now.
  std::pair<std::optional<QueuedMessage>, platform::Error> Claim(std::string_view owner,
                                                                 std::chrono::milliseconds lease) const;

  // The operations of the lease holder on its message.
  // Extends the lease to `lease` from now.
  platform::Error Renew(std::int64_t id, std::string_view owner, std::chrono::milliseconds lease) const;
  // Its steps ended: kept, finished, until housekeeping removes it.
  platform::Error Finish(std::int64_t id, std::string_view owner) const;
  // To run again from its start, after the delay; counts an attempt.
  platform::Error Retry(std::int64_t id, std::string_view owner, std::chrono::milliseconds delay) const;
  // Given up: kept, failed, until housekeeping removes it; counts an attempt.
  platform::Error Fail(std::int64_t id, std::string_view owner) const;
  // Handed back unrun (a stop): claimable again at once.
  platform::Error Release(std::int64_t id, std::string_view owner) const;

  // Removes finished and failed messages, and deliveries rows, older than
  // the window (in batches); the number of messages removed.
  std::pair<std::int64_t, platform::Error> RemoveOlderThan(std::chrono::seconds window) const;

  std::pair<QueueDepth, platform::Error> Depth() const;

 private:
  platform::Error OnHeld(std::string_view statement, std::int64_t id, std::string_view owner,
                         platform::mysql::Args leading) const;

  platform::mysql::DB db_;
};

}  // namespace conn

template <>
struct boost::system::is_error_code_enum<conn::QueueErrc> : std::true_type {};
