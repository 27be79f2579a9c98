// The deliveries table of the contacts database (schema/deliveries.sql):
// which chat messages have been taken on, shared by every instance that
// uses the database. Errors come back as values, never thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/mysql/db.hpp"

namespace conn {

// The longest chat address and message ID the table holds (bytes).
inline constexpr std::size_t kDeliveryKeyMax = 255;

// Creates the table when it is missing. An account without CREATE still
// succeeds when the table is already there and can be read.
platform::Error CreateDeliveries(const platform::mysql::DB& db);

// Records the message with one atomic statement: true for the first call
// for this chat and ID on any instance, false when it was recorded before.
std::pair<bool, platform::Error> ClaimDelivery(const platform::mysql::DB& db, std::string_view chat,
                                               std::string_view id);

// Removes the record, so that the next delivery runs again.
platform::Error ForgetDelivery(const platform::mysql::DB& db, std::string_view chat, std::string_view id);

// Removes the records older than the window (in batches, so that no
// statement holds the table for long); the number removed.
std::pair<std::int64_t, platform::Error> RemoveDeliveriesOlderThan(const platform::mysql::DB& db,
                                                                   std::chrono::seconds window);

}  // namespace conn
