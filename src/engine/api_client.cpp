// The command API's one request, and its console line.
#include "engine/api_client.hpp"

#include "platform/console/console.hpp"
#include "platform/json/encode.hpp"
#include "routes/gateway/webpost.hpp"

namespace engine {
namespace {

// Sends one engine command as an authenticated JSON POST and reduces the result to a plain status
// number. Send builds the request from the stored URL and token, awaits the injected transport
// once, without a retry, and prints the outcome through the token mask. A transport error becomes
// 0, so the caller handles one int and no separate error.
constexpr std::string_view kPath = "/api/commands/send";
// The server answers with one command's JSON or a short text.
constexpr std::size_t kMaxReply = 64u << 10;

}  // namespace

// The mask is built from token_, not from the parameter, which is already moved from by then;
// token_ must stay declared before mask_.
CommandApi::CommandApi(std::string url, std::string token, Transport transport)
    : url_(std::move(url)), token_(std::move(token)), mask_(token_), transport_(std::move(transport)) {}

std::string CommandApi::Body(std::int64_t device_id, Type type) {
  return platform::json::ObjectWriter()
      .Int("deviceId", device_id)
      .String("type", ApiName(type))
      .Raw("attributes", "{}")
      .Finish();
}

boost::asio::awaitable<int> CommandApi::Send(std::int64_t device_id, Type type) const {
  platform::http_client::Request request;
  request.method = "POST";
  request.url = url_ + std::string(kPath);
  request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  request.body = Body(device_id, type);
  request.has_body = true;
  request.deadline = kApiDeadline;
  request.max_body = kMaxReply;
  // Taken before the request is moved into the transport, since both outcome lines need it
  // afterwards. The headers are left out of it.
  const std::string shown = "engine command: POST " + request.url + " " + request.body;

  auto [reply, err] = co_await transport_(std::move(request));
  if (err) {
    platform::console::Println(mask_.Apply(shown + " -> no answer: " + err.Message()));
    co_return 0;
  }
  platform::console::Println(mask_.Apply(shown + " -> " + reply.status + " " +
                                         routes::ShownBody(reply.body, reply.body.size(), reply.body_too_large)));
  co_return reply.status_code;
}

}  // namespace engine
