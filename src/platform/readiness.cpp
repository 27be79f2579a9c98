// Readiness checks in the background.
#include "platform/readiness.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

namespace {
// Runs each check on a detached thread and keeps its latest outcome in a shared State. Start
// launches the threads, which write their results under the mutex; Failing reads those results
// without running anything. Stop raises a flag, wakes the sleeping threads and waits for their
// count to reach zero.
constexpr const char* kNotChecked = "not checked yet";
}  // namespace

struct Readiness::State {
  struct Result {
    std::optional<Error> last;  // none: no run has ended yet
    std::optional<Clock::time_point> running_since;
  };

  std::vector<ReadinessCheck> checks;
  Clock::duration period;
  Clock::duration patience;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Result> results;
  bool stopping = false;
  std::size_t running_threads = 0;
};

Readiness::Readiness(std::vector<ReadinessCheck> checks, Clock::duration period, Clock::duration patience)
    : state_(std::make_shared<State>()) {
  // Sized before the move below empties the parameter; results[i] belongs to checks[i].
  state_->results.resize(checks.size());
  state_->checks = std::move(checks);
  state_->period = period;
  state_->patience = patience;
}

Readiness::~Readiness() { Stop(); }

void Readiness::Start() {
  const std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->checks.size(); ++i) {
    ++state_->running_threads;
    // Each thread holds the state, so that one left running after Stop
    // still has what it uses.
    std::thread([state = state_, i] {
      std::unique_lock lock(state->mutex);
      while (!state->stopping) {
        const Clock::time_point began = Clock::now();
        state->results[i].running_since = began;
        lock.unlock();
        // Run without the mutex, so a hanging check blocks neither Failing nor the other checks.
        // The list of checks must therefore stay unchanged once Start has run. Failures have to
        // come back as an Error, since an exception leaving the thread would end the process.
        Error error = state->checks[i].run();
        lock.lock();
        state->results[i].last = std::move(error);
        state->results[i].running_since.reset();
        // Measured from the start of the run: with a period of 5 s, a run of 2 s is followed by a
        // wait of 3 s, and one of 7 s by the next run at once.
        state->changed.wait_until(lock, began + state->period, [&state] { return state->stopping; });
      }
      --state->running_threads;
      state->changed.notify_all();
    }).detach();
  }
}

std::vector<std::string> Readiness::Failing() const {
  const auto now = Clock::now();
  std::vector<std::string> failing;
  const std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->checks.size(); ++i) {
    const State::Result& result = state_->results[i];
    const std::string& name = state_->checks[i].name;
    // Tested before the last result, so a check that passed earlier still fails while its current
    // run hangs.
    if (result.running_since && now - *result.running_since > state_->patience) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *result.running_since);
      failing.push_back(name + ": no answer for " + std::to_string(seconds.count()) + " s");
    } else if (!result.last) {
      failing.push_back(name + ": " + kNotChecked);
    } else if (*result.last) {
      failing.push_back(name + ": " + result.last->Message());
    }
  }
  return failing;
}

bool Readiness::Stop(Clock::duration most) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // wait_for gives the predicate's final value, so the negation is true when threads remain.
  return !state_->changed.wait_for(lock, most, [this] { return state_->running_threads == 0; });
}

}  // namespace platform
