// The phone digits index: a sorted vector, replaced whole by each read.
#include "functions/phone_index.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace functions {

PhoneIndex::PhoneIndex(Loader load, std::chrono::seconds max_age, Clock now)
    : load_(std::move(load)), max_age_(max_age), now_(std::move(now)) {}

std::pair<PhoneIndex::Entries, bool> PhoneIndex::Current() const {
  std::lock_guard lock(mutex_);
  return {entries_, entries_ != nullptr && now_() - read_at_ < max_age_};
}

platform::Result<std::vector<std::int64_t>> PhoneIndex::Ids(const std::string& digits) {
  auto [entries, fresh] = Current();
  if (!fresh) {
    // A lookup that has an index to use does not wait for another's read.
    std::unique_lock reading(reading_, std::defer_lock);
    if (entries == nullptr) {
      reading.lock();
    } else {
      (void)reading.try_lock();
    }
    // Another lookup may have read it while this one waited.
    if (reading.owns_lock()) std::tie(entries, fresh) = Current();
    if (reading.owns_lock() && !fresh) {
      auto loaded = load_();
      if (loaded) {
        std::sort(loaded->begin(), loaded->end());
        loaded->shrink_to_fit();  // kept for a minute or more: no growth slack
        entries = std::make_shared<const std::vector<Entry>>(std::move(*loaded));
        std::lock_guard lock(mutex_);
        entries_ = entries;
        read_at_ = now_();
      } else if (entries == nullptr) {
        return loaded.error();
      }
    }
  }
  std::vector<std::int64_t> ids;
  const Entry least{digits, std::numeric_limits<std::int64_t>::min()};
  for (auto it = std::lower_bound(entries->begin(), entries->end(), least);
       it != entries->end() && it->first == digits; ++it) {
    ids.push_back(it->second);
  }
  return ids;
}

}  // namespace functions
