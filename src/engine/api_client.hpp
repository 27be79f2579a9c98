// The tracking server's command API as the engine commands use it: one
// request, POST {url}/api/commands/send with the service account's bearer
// token and {"deviceId": N, "type": "engineStop"|"engineResume",
// "attributes": {}}, awaited with a 30-second deadline. The token never
// shows in what is printed (masked in every form, see TokenMask).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "engine/decision.hpp"
#include "platform/error.hpp"
#include "platform/http_client/client.hpp"
#include "routes/gateway/token_mask.hpp"

namespace engine {

// The whole call's limit: a command the server has not taken by then is
// reported as not sent (the server may still send it; the audit row says
// failed, with no status).
inline constexpr std::chrono::seconds kApiDeadline{30};

class CommandApi {
 public:
  using Transport = std::function<boost::asio::awaitable<std::pair<platform::http_client::Reply, platform::Error>>(
      platform::http_client::Request)>;

  // url: scheme, host and port (no trailing slash); token: the API token.
  CommandApi(std::string url, std::string token, Transport transport = platform::http_client::Fetch);

  // Sends the command; the reply's HTTP status, or 0 when none came (no
  // connection, broken reply, the deadline passed). Prints one line with
  // the outcome and the reply's body (cut, token masked).
  boost::asio::awaitable<int> Send(std::int64_t device_id, Type type) const;

  // The request body, as sent.
  static std::string Body(std::int64_t device_id, Type type);

 private:
  std::string url_;
  std::string token_;
  routes::TokenMask mask_;
  Transport transport_;
};

}  // namespace engine
