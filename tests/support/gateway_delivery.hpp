// The messaging gateway's side of a webhook delivery, as current gateway
// versions behave: post the event in the current form (instanceName,
// jsonData, userID), wait a limited time for the reply, and when none
// comes (a transport failure) or a non-2xx one, post the same event again
// after an exponential back-off: the n-th retry waits base delay x 2^(n-1),
// up to a number of retries (the gateway's two retry settings). A gateway
// waits about 30 s for a reply; tests shorten the wait and the delays.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/http.hpp"

namespace support {

struct DeliveryPolicy {
  std::chrono::seconds timeout{30};  // wait for one reply
  unsigned retries = 4;              // attempts after the first
  std::chrono::milliseconds base_delay{std::chrono::seconds(30)};  // before the first retry, doubled for each next
  unsigned short port = 0;           // 0: support::ServicePort()
};

struct DeliveryAttempt {
  Reply reply;
  std::chrono::steady_clock::duration took{};
};

// The wait before retry n (counted from 1).
std::chrono::milliseconds RetryDelay(const DeliveryPolicy& policy, unsigned retry);

// Delivers until a 2xx reply or the retries run out; every attempt made.
std::vector<DeliveryAttempt> DeliverLikeGateway(const std::string& envelope_json,
                                                const DeliveryPolicy& policy = {});

}  // namespace support
