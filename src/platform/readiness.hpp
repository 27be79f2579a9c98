// Readiness: whether what a service needs (its databases, say) works right
// now, for a load balancer or supervisor to ask as often as it likes. The
// checks run in the background, each on a thread of its own, one run at a
// time, the next one a period after the last began; a question is answered
// from the last results and never waits. A check that has not answered
// within its patience counts as failing from then on (a peer that hangs is
// not ready either). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

struct ReadinessCheck {
  std::string name;            // what is checked, e.g. "tracking database"
  std::function<Error()> run;  // blocks; no error: it works
};

class Readiness {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Readiness(std::vector<ReadinessCheck> checks, Clock::duration period = std::chrono::seconds(5),
                     Clock::duration patience = std::chrono::seconds(5));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Starts the checks' threads; the first runs begin at once.
  void Start();
  // One line for each check that fails ("name: error"), in the order of the
  // checks; empty when every check passed its last run. A check not run
  // yet fails as "not checked yet".
  std::vector<std::string> Failing() const;
  // Stops the checks, waiting up to `most` for the runs in progress; true
  // when one was still running then (its thread is left to end on its
  // own, holding what it uses: the process must end without running
  // static destructors, as after a drain cut short).
  bool Stop(Clock::duration most = std::chrono::seconds(1));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
