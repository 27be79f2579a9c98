// A transaction that has locked a whole table.
#include "support/held_inserts.hpp"

#include <cstdint>
#include <stdexcept>

namespace support {

HeldInserts::HeldInserts(const std::string& dsn, std::string_view table) {
  auto [db, opened] = platform::mysql::DB::Open(dsn);
  if (opened) throw std::runtime_error(opened.Message());
  db_ = db;
  auto [tx, begun] = db_.Begin();
  if (begun) throw std::runtime_error(begun.Message());
  tx_ = std::move(tx);
  std::int64_t rows = 0;
  const std::string lock = "SELECT COUNT(*) FROM " + std::string(table) + " FOR UPDATE";
  if (platform::Error locked = tx_.QueryRow(lock, {}, {&rows})) throw std::runtime_error(locked.Message());
}

}  // namespace support
