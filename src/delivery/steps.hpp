// The one catch policy for a piece of work's steps, for direct delivery
// and for the queue's workers alike: RunSteps runs them and ends them by
// Ended; a coroutine that runs its steps itself (a direct delivery, whose
// one frame reaches down to them) catches what they throw and ends them by
// Ended too.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "delivery/outcome.hpp"
#include "routes/metrics.hpp"

namespace delivery {

// Runs the steps, counted in progress while they run, and ends them so:
// - they returned: kDone (counted as answered);
// - cancelled at a wait (operation_aborted): kCancelled;
// - a routes::TransportFailure (a gateway call got no reply): kTransportFailure;
// - anything else: kFailed.
// The exception of the last three is kept in Ran::failure; those of the
// last two are counted.
boost::asio::awaitable<Ran> RunSteps(const std::function<boost::asio::awaitable<void>()>& steps,
                                     routes::Metrics& metrics);

// How a run of steps ended, by what escaped them (none: they returned),
// classified and counted as RunSteps says. The caller counts them in
// progress (Metrics::StepsRunning) while they run.
Ran Ended(std::exception_ptr failure, routes::Metrics& metrics);

}  // namespace delivery
