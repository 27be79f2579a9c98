// RunSteps: the one place where a piece of work's steps run and where what
// they throw is caught, for direct delivery and for the queue's workers
// alike.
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

}  // namespace delivery
