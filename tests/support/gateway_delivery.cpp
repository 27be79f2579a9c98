// A gateway's delivery with its time-out and retries.
#include "support/gateway_delivery.hpp"

#include <thread>

namespace support {

std::vector<DeliveryAttempt> DeliverLikeGateway(const std::string& envelope_json, const DeliveryPolicy& policy) {
  std::vector<DeliveryAttempt> attempts;
  const std::string body = "jsondata=" + FormEncode(envelope_json);
  for (std::size_t i = 0;; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Reply reply = Fetch("POST", WebhookTarget(), body, {"Content-Type: application/x-www-form-urlencoded"},
                        policy.timeout, policy.port);
    attempts.push_back({std::move(reply), std::chrono::steady_clock::now() - start});
    const long status = attempts.back().reply.status;
    if ((status >= 200 && status < 300) || i == policy.delays.size()) return attempts;
    std::this_thread::sleep_for(policy.delays[i]);
  }
}

}  // namespace support
