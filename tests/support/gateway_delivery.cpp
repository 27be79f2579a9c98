// A gateway's delivery with its time-out and retries.
#include "support/gateway_delivery.hpp"

#include <thread>

#include "support/gateway_form.hpp"

namespace support {

std::chrono::milliseconds RetryDelay(const DeliveryPolicy& policy, unsigned retry) {
  return policy.base_delay * (1LL << (retry - 1));
}

std::vector<DeliveryAttempt> DeliverLikeGateway(const std::string& envelope_json, const DeliveryPolicy& policy) {
  std::vector<DeliveryAttempt> attempts;
  // The body is built once, ahead of the loop, so a retry posts exactly the bytes of the first
  // attempt.
  const std::string body = CurrentForm(envelope_json);
  for (unsigned retry = 0;; ++retry) {
    if (retry > 0) std::this_thread::sleep_for(RetryDelay(policy, retry));
    // The clock starts after the sleep, so the recorded time covers the request alone and not the
    // delay before it.
    const auto start = std::chrono::steady_clock::now();
    Reply reply = Fetch("POST", WebhookTarget(), body, {"Content-Type: application/x-www-form-urlencoded"},
                        policy.timeout, policy.port);
    attempts.push_back({std::move(reply), std::chrono::steady_clock::now() - start});
    // A time-out or a refused connection leaves the status at 0, which lies outside 200 to 299 and
    // so counts as a failed delivery.
    const long status = attempts.back().reply.status;
    if ((status >= 200 && status < 300) || retry == policy.retries) return attempts;
  }
}

}  // namespace support
