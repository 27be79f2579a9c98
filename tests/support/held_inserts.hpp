// Holds back every insert into one table of a database until Release, as a
// long transaction of another client would: writes made meanwhile wait for
// it, and the ones made one after another then go on together.
#pragma once

#include <string>
#include <string_view>

#include "platform/mysql/db.hpp"

namespace support {

class HeldInserts {
 public:
  // Locks the whole table (every row and the gaps between them, REPEATABLE
  // READ); throws std::runtime_error when it cannot.
  HeldInserts(const std::string& dsn, std::string_view table);
  ~HeldInserts() { Release(); }
  HeldInserts(const HeldInserts&) = delete;
  HeldInserts& operator=(const HeldInserts&) = delete;

  void Release() { tx_.Rollback(); }

 private:
  platform::mysql::DB db_;
  platform::mysql::Tx tx_;
};

}  // namespace support
