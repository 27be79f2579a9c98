// The messaging gateway's side of a webhook delivery, as current gateway
// versions behave: post the event, wait a limited time for the reply, and
// when none comes (or a non-2xx one) post the same event again after a
// growing delay, up to a number of attempts. Real gateways wait 30 s and
// retry after 30, 60, 120 and 240 s; tests shorten the wait and the delays.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/http.hpp"

namespace support {

struct DeliveryPolicy {
  std::chrono::seconds timeout{30};  // wait for one reply
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(30), std::chrono::seconds(60),
                                                std::chrono::seconds(120), std::chrono::seconds(240)};
  unsigned short port = 0;  // 0: support::ServicePort()
};

struct DeliveryAttempt {
  Reply reply;
  std::chrono::steady_clock::duration took{};
};

// Delivers until a 2xx reply or the attempts run out; every attempt made.
std::vector<DeliveryAttempt> DeliverLikeGateway(const std::string& envelope_json,
                                                const DeliveryPolicy& policy = {});

}  // namespace support
