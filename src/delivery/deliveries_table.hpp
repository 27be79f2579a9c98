// The deliveries table of the contacts database (schema/deliveries.sql):
// which chat messages have been taken on, shared by every instance that
// uses the database. The stores' error policy (platform/mysql/database.hpp);
// it prints nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/mysql/batch_writer.hpp"
#include "platform/mysql/database.hpp"

namespace delivery {

template <class T>
using Awaited = boost::asio::awaitable<platform::Result<T>>;

// The longest chat address and message ID the table holds (bytes).
inline constexpr std::size_t kDeliveryKeyMax = 255;

class DeliveriesTable {
 public:
  // db: the contacts database; it outlives the table.
  explicit DeliveriesTable(const platform::mysql::Database& db);

  // Creates the table when it is missing. An account without CREATE still
  // succeeds when the table is already there and can be read.
  Awaited<void> Create() const;

  // Records the message with one atomic statement: true for the first call
  // for this chat and ID on any instance, false when it was recorded before
  // (by an earlier call, even one in the same batch). The claims made at
  // once are written together, several rows a statement (see
  // platform/mysql/batch_writer.hpp), each with its own answer; its own
  // error too, when its batch could not be written.
  Awaited<bool> Claim(std::string chat, std::string id) const;

  // Removes the record, so that the next delivery runs again.
  Awaited<void> Forget(std::string chat, std::string id) const;

  // Removes the records older than the window (in batches, so that no
  // statement holds the table for long); the number removed.
  Awaited<std::int64_t> RemoveOlderThan(std::chrono::seconds window) const;

  // The statements on a connection the caller holds (the queue's
  // transactions write a deliveries row with their item): see the .cpp.
  static platform::Error CreateOn(const platform::mysql::DB& db);
  static constexpr std::string_view kRecord =
      "INSERT INTO deliveries (chat, message_id, received_at) VALUES (?, ?, UTC_TIMESTAMP()) "
      "ON DUPLICATE KEY UPDATE id = id";

 private:
  struct Key {
    std::string chat;
    std::string id;
  };

  const platform::mysql::Database& db_;
  platform::mysql::BatchWriter<Key, platform::Result<bool>> claims_;
};

}  // namespace delivery
