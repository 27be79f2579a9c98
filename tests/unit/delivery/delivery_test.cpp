// The webhook's decisions about a chat message: what becomes of it as it
// arrives (skipped, queued, a repeat, run here), whether a direct run's
// record goes afterwards, and what the gateway is answered.
#include "delivery/delivery.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "routes/handlers/webhook.hpp"

namespace {

using delivery::Arrival;
using delivery::Outcome;

TEST(Delivery, ArrivalTable) {
  const struct {
    bool runs_no_steps, queue_holds, seen_here, stale_signed;
    Arrival arrival;
  } cases[] = {
      // A message that runs no steps is skipped, whatever else holds.
      {true, false, false, false, Arrival::kSkip},
      {true, true, false, false, Arrival::kSkip},
      {true, false, true, false, Arrival::kSkip},
      {true, true, true, true, Arrival::kSkip},
      // A signed message older than the window is not run, queued or not.
      {false, false, false, true, Arrival::kStale},
      {false, true, false, true, Arrival::kStale},
      {false, false, true, true, Arrival::kStale},
      // Queue mode takes what it can hold; the queue's own record tells
      // repeats.
      {false, true, false, false, Arrival::kQueue},
      {false, true, true, false, Arrival::kQueue},
      // Otherwise run here, unless this process has it.
      {false, false, true, false, Arrival::kRepeat},
      {false, false, false, false, Arrival::kRun},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery::Decide({c.runs_no_steps, c.queue_holds, c.seen_here, c.stale_signed}), c.arrival)
        << c.runs_no_steps << c.queue_holds << c.seen_here << c.stale_signed;
  }
}

TEST(Delivery, OutcomesForgetAndAnswer) {
  const struct {
    Outcome outcome;
    std::optional<bool> forgets;  // a direct run's record goes (only its outcomes)
    unsigned status;   // the webhook's answer
    const char* body;
  } cases[] = {
      {Outcome::kDone, false, 200, ""},
      {Outcome::kQueued, std::nullopt, 200, ""},
      {Outcome::kRepeat, std::nullopt, 200, ""},
      {Outcome::kSkipped, std::nullopt, 200, ""},
      {Outcome::kNotStored, std::nullopt, 503, "can't store message\n"},
      // Raised rather than answered (the connection closes); should one be
      // answered, the gateway must not take it for success.
      {Outcome::kTransportFailure, true, 500, ""},
      {Outcome::kFailed, true, 500, ""},
      {Outcome::kCancelled, true, 500, ""},
  };
  for (const auto& c : cases) {
    const auto answer = routes::Answer(c.outcome);
    EXPECT_EQ(answer.status, c.status) << static_cast<int>(c.outcome);
    EXPECT_EQ(answer.body, c.body) << static_cast<int>(c.outcome);
    if (c.forgets) {
      EXPECT_EQ(delivery::ForgetAfter(c.outcome), *c.forgets) << static_cast<int>(c.outcome);
    }
  }
}

}  // namespace
