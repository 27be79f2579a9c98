// Rate-limited console lines.
#include "platform/console/limited.hpp"

#include "platform/console/console.hpp"

namespace platform::console {

namespace {
// The key shared by the keys beyond the table's size.
constexpr std::string_view kOthers = "\x01others";
}  // namespace

void LimitedLines::Prune(Clock::time_point now) {
  // Keys whose period is over: their count would only be printed with
  // their next line, which may never come; a full table drops it.
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.printed >= period_; });
}

std::optional<std::size_t> LimitedLines::Admit(std::string_view key, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= most_keys_) Prune(now);
    if (entries_.size() >= most_keys_) key = kOthers;
    it = entries_.try_emplace(std::string(key), Entry{now - period_, 0}).first;
  }
  Entry& entry = it->second;
  if (now - entry.printed < period_) {
    ++entry.held;
    return std::nullopt;
  }
  const std::size_t held = entry.held;
  entry = Entry{now, 0};
  return held;
}

void LimitedLines::Println(std::string_view key, std::string line) {
  const auto held = Admit(key, Clock::now());
  if (!held) return;
  if (*held > 0) line += " (" + std::to_string(*held) + " more not shown)";
  console::Println(line);
}

}  // namespace platform::console
