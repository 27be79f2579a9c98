// The digits of every registered phone, for recognising a sender whose
// phone the platform stores as people write it ("+1 809-555-3300" for
// 18095553300). tc_users has no index on phone, and the service may not
// add one: comparing digits in SQL reads every row again for each sender
// the exact lookup does not find (every unregistered one). The index is one
// read of (id, phone) instead, kept in memory (about 40 bytes a user, at
// most kMostIndexed users) and read again when a lookup needs it and it is
// older than its age limit. A phone changed since the last read is matched
// by its digits once the index is read again (the exact lookup sees it at
// once).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace functions {

// Users read into the index at most, lowest ids first: 40 MiB.
inline constexpr std::size_t kMostIndexed = 1'000'000;
// How old the index may be when a lookup uses it.
inline constexpr std::chrono::seconds kIndexAge{60};

class PhoneIndex {
 public:
  // (digits of the phone, user id).
  using Entry = std::pair<std::string, std::int64_t>;
  // Reads the entries (the phones' digits already taken), or the error
  // when the database could not be read.
  using Loader = std::function<platform::Result<std::vector<Entry>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PhoneIndex(Loader load, std::chrono::seconds max_age = kIndexAge,
                      Clock now = std::chrono::steady_clock::now);

  // The ids of the users whose phone has exactly these digits, lowest
  // first. Reads the index first when there is none or it is too old; when
  // that read fails, an index read before is used all the same, and with
  // none the failure is returned. One read at a time: lookups meanwhile use
  // the index there is, or wait for the first one.
  platform::Result<std::vector<std::int64_t>> Ids(const std::string& digits);

 private:
  using Entries = std::shared_ptr<const std::vector<Entry>>;
  // The index and whether it is young enough to use as it is.
  std::pair<Entries, bool> Current() const;

  Loader load_;
  std::chrono::seconds max_age_;
  Clock now_;
  std::mutex reading_;  // held while the index is read
  mutable std::mutex mutex_;  // guards the two below
  Entries entries_;           // sorted; null until first read
  std::chrono::steady_clock::time_point read_at_{};
};

}  // namespace functions
