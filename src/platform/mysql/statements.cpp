// Prepared statements kept per connection, least recently used out first.
#include "platform/mysql/statements.hpp"

#include <algorithm>

namespace platform::mysql {

// Stores prepared statements by query text in a vector ordered from least to most recently used.
// Take removes the entry it finds and Keep appends at the end, so reuse moves a statement to the
// back and eviction takes the front.
MYSQL_STMT* StatementCache::Take(std::string_view query) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& entry) { return entry.first == query; });
  if (it == entries_.end()) return nullptr;
  MYSQL_STMT* statement = it->second;
  entries_.erase(it);
  return statement;
}

bool StatementCache::Keep(std::string query, MYSQL_STMT* statement) {
  bool closed_well = true;
  // With a capacity of 0 nothing is kept, and the statement is closed here.
  if (capacity_ == 0) return mysql_stmt_close(statement) == 0;
  if (entries_.size() >= capacity_) {
    closed_well = mysql_stmt_close(entries_.front().second) == 0;
    entries_.erase(entries_.begin());
  }
  entries_.emplace_back(std::move(query), statement);
  return closed_well;
}

void StatementCache::CloseAll() {
  for (auto& entry : entries_) mysql_stmt_close(entry.second);
  entries_.clear();
}

}  // namespace platform::mysql
