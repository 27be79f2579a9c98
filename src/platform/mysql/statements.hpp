// The statements one pooled connection keeps prepared for reuse, keyed by
// their text: a query run again on that connection is one execute instead
// of prepare, execute and close.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::mysql {

// Statements kept per connection. The service runs a handful of distinct
// queries; the bound only keeps a caller that builds query texts from
// stopping every connection's memory and the server's prepared-statement
// count from growing without end.
inline constexpr std::size_t kKeptStatements = 32;

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity = kKeptStatements) : capacity_(capacity) {}
  ~StatementCache() { CloseAll(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement kept for the query, taken out (its caller owns it until
  // it hands it back with Keep); nullptr when none is kept.
  MYSQL_STMT* Take(std::string_view query);
  // Keeps a statement whose last result is finished with. When full, the
  // least recently used one is closed; false when that close failed, which
  // says the connection failed.
  bool Keep(std::string query, MYSQL_STMT* statement);
  // Closes every kept statement. After mysql_close of their connection this
  // only frees them on the client (the library has detached them); the
  // server dropped them with the connection.
  void CloseAll();
  std::size_t Size() const { return entries_.size(); }

 private:
  // Least recently used first. A linear search over a few dozen short keys
  // costs less than the hashing and node allocations of a map and list.
  std::vector<std::pair<std::string, MYSQL_STMT*>> entries_;
  std::size_t capacity_;
};

}  // namespace platform::mysql
