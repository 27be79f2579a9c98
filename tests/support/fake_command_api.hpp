// A stand-in of the tracking server's command API for tests and the demo:
// POST /api/commands/send with "Authorization: Bearer <token>" and a JSON
// body {"deviceId": N, "type": "...", "attributes": {}}. As the real server
// does, it answers a request without the right bearer token with 401 and
// anything but that path with 404; the send itself is answered as set:
// 200 with the command's JSON (sent now), 202 with it (the device is
// offline; queued), 400 with a text (not supported by the device's
// protocol), 403 (the account may not command it), 500, or no answer (a
// head that never completes before the client gives up). Every request is
// recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_gateway.hpp"

namespace support {

class FakeCommandApi {
 public:
  // What the send is answered with: an HTTP status, or kHang.
  static constexpr int kHang = 0;

  // Listens on 127.0.0.1 at the port (0: any free port); takes requests
  // bearing this token.
  explicit FakeCommandApi(std::string token, unsigned short port = 0);

  std::string URL() const { return server_->URL(); }
  unsigned short Port() const { return server_->Port(); }

  // 200 unless set.
  void AnswerWith(int status);
  // For one device only, over AnswerWith (tests run several at once).
  void AnswerFor(std::int64_t device_id, int status);
  // Called with each request as it arrives (the demo prints them).
  void OnRequest(FakeGateway::Observer observer) { server_->OnRequest(std::move(observer)); }
  void KeepRecords(bool keep) { server_->KeepRecords(keep); }

  std::vector<GatewayRequest> Requests() const { return server_->Requests(); }
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return server_->WaitForRequests(count, timeout);
  }

  // The answer to a request as the stand-in gives it.
  GatewayAnswer Answer(const GatewayRequest& request) const;

 private:
  std::string token_;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::map<std::int64_t, int> by_device_;
  std::unique_ptr<FakeGateway> server_;
};

}  // namespace support
