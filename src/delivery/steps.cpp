// The one catch policy for a run of steps.
#include "delivery/steps.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "routes/gateway/webpost.hpp"

namespace delivery {

namespace {

// The kind of failure an escaped exception is.
Outcome Classify(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const routes::TransportFailure&) {
    return Outcome::kTransportFailure;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted ? Outcome::kCancelled : Outcome::kFailed;
  } catch (...) {
    return Outcome::kFailed;
  }
}

}  // namespace

boost::asio::awaitable<Ran> RunSteps(const std::function<boost::asio::awaitable<void>()>& steps,
                                     routes::Metrics& metrics) {
  // A coroutine cannot await inside a handler: the failure is kept and
  // classified after it.
  std::exception_ptr failure;
  try {
    const auto running = metrics.StepsRunning();
    co_await steps();
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Ended(failure, metrics);
}

Ran Ended(std::exception_ptr failure, routes::Metrics& metrics) {
  if (!failure) {
    metrics.MessageAnswered();
    return Ran{};
  }
  const Outcome outcome = Classify(failure);
  if (outcome != Outcome::kCancelled) metrics.Abandoned(failure);
  return Ran{outcome, failure};
}

}  // namespace delivery
