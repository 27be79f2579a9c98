// The command API stand-in, on the stand-in gateway's HTTP server.
#include "support/fake_command_api.hpp"

#include <boost/json.hpp>

namespace support {
namespace {

constexpr const char* kPath = "/api/commands/send";

// A reply head trickled a byte every 2 s: about 40 s in all, past the
// service's 30-second deadline, while a stop of the stand-in waits at most
// one interval.
constexpr std::chrono::milliseconds kHangInterval{2000};
constexpr const char* kHangHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

GatewayAnswer Text(unsigned status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text), false, ""};
}

}  // namespace

FakeCommandApi::FakeCommandApi(std::string token, unsigned short port)
    : token_(std::move(token)), server_(std::make_unique<FakeGateway>(port)) {
  server_->SetScenario([this](const GatewayRequest& request) -> std::optional<GatewayAnswer> { return Answer(request); });
}

void FakeCommandApi::AnswerWith(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeCommandApi::AnswerFor(std::int64_t device_id, int status) {
  std::lock_guard lock(mutex_);
  by_device_[device_id] = status;
}

GatewayAnswer FakeCommandApi::Answer(const GatewayRequest& request) const {
  if (request.Header("authorization") != "Bearer " + token_) return Text(401, "Unauthorized");
  if (request.method != "POST" || request.path != kPath) return Text(404, "Not Found");
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(request.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("deviceId") || !body.at("deviceId").is_int64()) {
    return Text(400, "Invalid JSON");
  }
  int status = 200;
  {
    std::lock_guard lock(mutex_);
    status = status_;
    const auto it = by_device_.find(body.at("deviceId").as_int64());
    if (it != by_device_.end()) status = it->second;
  }
  switch (status) {
    case kHang:
      return GatewayAnswer::Trickle("", kHangHead, kHangInterval);
    case 200:
    case 202: {
      // The command as stored, with the id the server gives it.
      boost::json::object command = body.as_object();
      command["id"] = 1;
      return GatewayAnswer::Json(boost::json::serialize(command), static_cast<unsigned>(status));
    }
    case 400:
      return Text(400, "Command not supported by the device's protocol");
    case 403:
      return Text(403, "Device access denied");
    default:
      return Text(static_cast<unsigned>(status), "Internal Server Error");
  }
}

}  // namespace support
