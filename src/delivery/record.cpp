// The bounded in-process record of chat messages.
#include "delivery/record.hpp"

#include <openssl/sha.h>

#include <array>

namespace delivery {

std::string DeliveryRecord::Key(std::string_view chat, std::string_view id) {
  // The chat's length in front keeps ("a", "bc") and ("ab", "c") apart
  // whatever bytes the two hold.
  std::string key = std::to_string(chat.size());
  key += ':';
  key += chat;
  key += id;
  if (key.size() <= kLongestKey) return key;
  // A key longer than any real one is kept as its digest, marked so that
  // it meets no plain key: the record then holds its few bytes for the
  // window, not the megabytes an outsized event brought.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return "#" + std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool DeliveryRecord::Add(std::string_view chat, std::string_view id, Clock::time_point now) {
  std::string key = Key(chat, id);
  const std::lock_guard lock(mutex_);
  const auto drop_oldest = [this] {
    index_.erase(order_.front().key);
    order_.pop_front();
  };
  while (!order_.empty() && now - order_.front().at > window_) drop_oldest();
  if (index_.contains(key)) return false;
  while (!order_.empty() && order_.size() >= capacity_) drop_oldest();
  order_.push_back(Entry{std::move(key), now});
  index_.emplace(order_.back().key, std::prev(order_.end()));
  return true;
}

void DeliveryRecord::Erase(std::string_view chat, std::string_view id) {
  const std::string key = Key(chat, id);
  const std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  const auto entry = it->second;
  index_.erase(it);
  order_.erase(entry);
}

std::size_t DeliveryRecord::Size() const {
  const std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace delivery
