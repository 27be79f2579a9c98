// The queue of the contacts database (schema/message_queue.sql): the
// webhook stores each chat message (and other kinds of work are stored
// alike), and the workers of every instance sharing the database take them
// one at a time per chat with a lease. The stores' error policy
// (platform/mysql/database.hpp), with the kinds of QueueErrc besides; it
// prints nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "delivery/deliveries_table.hpp"
#include "platform/error.hpp"
#include "platform/mysql/database.hpp"

namespace delivery {

enum class QueueErrc {
  // Renew, Finish, Retry, Fail or Release on an item this owner no longer
  // holds: its lease expired and another worker took it (that one runs it
  // again from its start), or it is finished.
  kLeaseLost = 1,
  // Enqueue of an item the table cannot key or hold: no key, a chat or key
  // longer than kDeliveryKeyMax, a payload over kQueuedPayloadMax.
  kNotQueueable,
  // Enqueue within a deadline that passed first (the database hangs).
  kNoAnswer,
};

const boost::system::error_category& QueueErrorCategory();

inline boost::system::error_code make_error_code(QueueErrc e) { return {static_cast<int>(e), QueueErrorCategory()}; }

// The largest payload stored (bytes): well under the server's default
// max_allowed_packet (16 MiB), which the row must pass through.
inline constexpr std::size_t kQueuedPayloadMax = 8 << 20;

// Whether the table can key and hold the item (else Enqueue refuses it
// with kNotQueueable): a key, a chat and a key of at most kDeliveryKeyMax
// bytes, a payload of at most kQueuedPayloadMax.
bool Queueable(std::string_view chat, std::string_view key, std::size_t payload_size);

// One piece of work to store.
struct NewWork {
  std::string kind;     // how a worker runs it (the kind's name)
  std::string chat;     // the chat it belongs to: one item per chat runs at a time
  std::string key;      // unique in the chat (a chat message: its message ID)
  std::string payload;  // what it runs from (a chat message: its event's JSON)
};

enum class Enqueued {
  kStored,  // new: committed with its deliveries row
  kRepeat,  // this chat and key were recorded before: nothing stored
};

// An item as a worker gets it.
struct QueuedWork {
  std::int64_t id = 0;  // the row; arrival order
  std::string kind;
  std::string chat;
  std::string key;
  std::string payload;
  std::int64_t attempts = 0;  // earlier runs that ended in a retry
};

// An item a batch claim leased, and the owner it is leased to.
struct Claimed {
  std::string owner;
  QueuedWork work;
};

// An item its holder renews (see RenewAll).
struct HeldLease {
  std::int64_t id = 0;
  std::string owner;
};

// Leases renewed by one statement: RenewAll sends a longer list in several.
inline constexpr std::size_t kRenewChunk = 512;

// The items waiting to be taken (ready, not leased), for the metrics.
struct QueueDepth {
  std::int64_t ready = 0;              // at most kDepthCap
  std::chrono::milliseconds oldest{};  // since the oldest of them arrived; 0 when none
};

// Counted up to this many, so that a scrape's query stays short however
// far behind the workers are.
inline constexpr std::int64_t kDepthCap = 100000;

// The delay before the next run of an item whose run ended in a retry (a
// gateway transport failure), after `attempts` such runs before it; none
// when the delays are used up and the item is to be marked failed.
std::optional<std::chrono::milliseconds> RetryDelay(std::int64_t attempts,
                                                    const std::vector<std::chrono::milliseconds>& delays);

class QueueStore {
 public:
  template <class T>
  using Awaited = boost::asio::awaitable<platform::Result<T>>;

  // db: the contacts database (the webhook's, or the workers' own); it
  // outlives the store.
  explicit QueueStore(const platform::mysql::Database& db) : db_(db) {}

  // Creates the deliveries table and this one when missing, and gives a
  // table made before items had kinds its kind column. An account without
  // CREATE still succeeds when both are there and can be read.
  Awaited<void> Create() const;

  // Stores the item in one transaction with its deliveries row; a repeat
  // (the deliveries row, or a queued row, is there) changes nothing.
  Awaited<Enqueued> Enqueue(NewWork work) const;
  // The same, answered within `most`: past it, an error of kind kNoAnswer.
  // The store goes on meanwhile and may still commit; a later Enqueue of
  // the item then finds it as a repeat.
  Awaited<Enqueued> Enqueue(NewWork work, std::chrono::milliseconds most) const;

  // Leases the oldest ready item whose chat has no earlier unfinished item
  // and no item leased, to owner until the lease ends. None (without an
  // error) when there is nothing to take now.
  Awaited<std::optional<QueuedWork>> Claim(std::string owner, std::chrono::milliseconds lease) const;

  // Claim for several items at once, in one transaction (a deep queue
  // drains by batches rather than one item per round trip): leases up to
  // owners.size() items, each to its own owner, in arrival order, each
  // chat's as Claim would; fewer (none, without an error) when fewer can be
  // taken now.
  Awaited<std::vector<Claimed>> ClaimBatch(std::vector<std::string> owners, std::chrono::milliseconds lease) const;

  // Extends the leases of all the items listed (one statement per
  // kRenewChunk items); the ones among them no longer held by their owner
  // (see kLeaseLost), by their place in the list.
  Awaited<std::vector<std::size_t>> RenewAll(std::vector<HeldLease> held, std::chrono::milliseconds lease) const;

  // The operations of the lease holder on its item.
  // Extends the lease to `lease` from now.
  Awaited<void> Renew(std::int64_t id, std::string owner, std::chrono::milliseconds lease) const;
  // Its steps ended: kept, finished, until housekeeping removes it.
  Awaited<void> Finish(std::int64_t id, std::string owner) const;
  // To run again from its start, after the delay; counts an attempt.
  Awaited<void> Retry(std::int64_t id, std::string owner, std::chrono::milliseconds delay) const;
  // Given up: kept, failed, until housekeeping removes it; counts an attempt.
  Awaited<void> Fail(std::int64_t id, std::string owner) const;
  // Handed back unrun (a stop): claimable again at once.
  Awaited<void> Release(std::int64_t id, std::string owner) const;

  // Removes finished and failed items older than the window (in batches);
  // the number removed. (The deliveries rows are the housekeeper's.)
  Awaited<std::int64_t> RemoveOlderThan(std::chrono::seconds window) const;

  Awaited<QueueDepth> Depth() const;

 private:
  const platform::mysql::Database& db_;
};

}  // namespace delivery

template <>
struct boost::system::is_error_code_enum<delivery::QueueErrc> : std::true_type {};
