// Whether the queue's tables (message_queue and deliveries) can be used on
// the contacts database: for the readiness check of an instance in queue
// mode, which can store no chat message without them.
#pragma once

#include "platform/error.hpp"
#include "platform/mysql/db.hpp"

namespace delivery {

// One short read of each table; its error when one cannot be read (missing,
// no rights, the database out of reach).
platform::Error QueueTablesUsable(const platform::mysql::DB& db);

}  // namespace delivery
