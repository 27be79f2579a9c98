// What became of one delivery of a piece of work.
#pragma once

#include <exception>

namespace delivery {

enum class Outcome {
  kDone,              // its steps ran to their end
  kQueued,            // stored; the queue's workers run it
  kRepeat,            // delivered before: nothing run (its line printed)
  kSkipped,           // it runs no steps (its lines printed)
  kNotStored,         // the queue could not store it: to be delivered again
  kTransportFailure,  // a gateway call got no reply: run again (next delivery, or the queue's retry)
  kFailed,            // another failure ended its steps
  kCancelled,         // its steps were cancelled at a wait (the queue: its lease was lost)
};

// A run of steps as RunSteps ends it: the outcome, and the exception that
// ended it (kTransportFailure and kFailed), for whoever must raise it again.
struct Ran {
  Outcome outcome = Outcome::kDone;
  std::exception_ptr failure;
};

}  // namespace delivery
