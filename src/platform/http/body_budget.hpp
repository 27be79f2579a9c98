// The budget of request bodies held at once across all the connections of
// a server: each body takes its share before it is read (its Content-Length,
// or as its chunks arrive) and gives it back once its handler is done with
// it, so that many large bodies arriving together cannot take more memory
// than the budget allows. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform::http {

class BodyBudget {
 public:
  // most == 0: no budget, every share is granted.
  explicit BodyBudget(std::size_t most) : most_(most) {}

  // Takes n bytes; false, taking nothing, when that would pass the budget.
  bool Take(std::size_t n) {
    if (most_ == 0) return true;
    std::size_t held = held_.load();
    do {
      if (n > most_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }
  void Give(std::size_t n) {
    if (most_ != 0) held_.fetch_sub(n);
  }

  std::size_t Held() const { return held_.load(); }
  std::size_t Most() const { return most_; }

 private:
  const std::size_t most_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace platform::http
