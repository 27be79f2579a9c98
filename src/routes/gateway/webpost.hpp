// Requests to the messaging gateway: the common request pattern, text
// sending, and the avatar and contact-list queries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"
#include "platform/http_client/client.hpp"
#include "platform/panic.hpp"
#include "routes/gateway/token_mask.hpp"
#include "settings/settings.hpp"

namespace routes {

// The reference of an outgoing text to the conversation it belongs to.
struct contextInfo {
  std::string StanzaID;     // "StanzaId"
  std::string Participant;  // "Participant"
};

// The body of a send-text request.
struct msg {
  std::string Phone;                // "Phone": recipient address or number
  std::string Body;                 // "Body": the text
  std::string ID;                   // "Id"
  routes::contextInfo ContextInfo;  // "ContextInfo"

  // Compact JSON, keys in the order above.
  std::pair<std::string, platform::Error> MarshalMsg() const;
};

// The body of the avatar and contact-list requests.
struct phone {
  std::string Phone;     // "Phone"
  bool Preview = false;  // "Preview"

  std::pair<std::string, platform::Error> Marshal() const;
};

// A gateway request that got no reply (no connection, broken reply, too
// many redirects): abandons the webhook request being served. what() names
// the method and the URL with the token masked, and the cause.
class TransportFailure : public platform::Panic {
 public:
  using platform::Panic::Panic;
};

// (message ID, stanza ID): 12 and 20 upper-case hexadecimal characters
// taken from two time-based UUIDs; both are printed.
std::pair<std::string, std::string> CreateID();

// The gateway as the message steps and the dialogue see it: sending texts,
// fetching a sender's avatar, querying the contact list. The service uses
// Gateway; a test puts a stand-in in, and a second gateway is a second
// implementation handed to the handlers in main. Each call is a coroutine
// that awaits the gateway without holding its event loop; the arguments
// are references, so a call is awaited where it is made.
class Messenger {
 public:
  virtual ~Messenger() = default;
  // Sends the text to the recipient (a chat address or a phone number).
  virtual boost::asio::awaitable<void> SendMsg(const std::string& phone, const std::string& text) = 0;
  // Fetches the sender's profile picture into downloads/images/<chat>.png.
  virtual boost::asio::awaitable<void> GetAvatar(const std::string& chat) = 0;
  // Queries the account's contact list.
  virtual boost::asio::awaitable<void> GetContactos(const std::string& chat) = 0;
};

// What the gateway client knows of the deployment, read from the settings
// in main.
struct GatewayConfig {
  std::string url;                  // scheme, host and port, no trailing slash
  std::string token;                // the user token; never printed
  std::string participant;          // the account's own chat address
  std::string fallback_avatar_url;  // picture stored when the gateway has none
  // The avatar request's method (GATEWAY_AVATAR_METHOD): auto sends POST,
  // and GET from the first 405 on.
  settings::AvatarMethod avatar_method = settings::AvatarMethod::kAuto;
};

// The REST gateway client. Error policy: a call that gets no reply (no
// connection, broken reply, too many redirects, silence past 30 s) throws
// TransportFailure, which abandons the webhook request; everything else
// (error statuses, replies that do not decode, failed picture downloads)
// is printed and the call returns normally. Cheap to copy; safe to share
// between the event loops.
class Gateway : public Messenger {
 public:
  // One exchange with the gateway, awaited.
  using Transport = std::function<boost::asio::awaitable<std::pair<platform::http_client::Reply, platform::Error>>(
      platform::http_client::Request)>;

  // files: the threads that write downloaded pictures (see downloadFile).
  Gateway(GatewayConfig config, platform::BlockingPool& files, Transport transport = platform::http_client::Fetch);

  // Throws TransportFailure.
  boost::asio::awaitable<void> SendMsg(const std::string& phone, const std::string& text) override;
  // Or the default picture when the gateway reports code 500. Sent as POST,
  // as current gateways take it, unless the settings pin GET; in auto mode
  // a 405 (a gateway from before late 2022) turns every later avatar
  // request of the process into a GET, with one line, and this one is sent
  // again as GET. Throws TransportFailure.
  boost::asio::awaitable<void> GetAvatar(const std::string& chat) override;
  // Prints the reply's result code. Throws TransportFailure.
  boost::asio::awaitable<void> GetContactos(const std::string& chat) override;

  // The request pattern shared by the calls above: method and path on the
  // gateway with the token query, the JSON body made by encode once the URL
  // is printed, the reply printed. Returns the reply's status code and
  // body. Throws TransportFailure.
  using Encoder = std::function<std::pair<std::string, platform::Error>()>;
  struct Answer {
    int status_code = 0;
    std::string body;
  };
  boost::asio::awaitable<Answer> GatewayRequest(const std::string& method, const std::string& path,
                                                const Encoder& encode) const;

  // The console's view of gateway replies, which may quote the request URL:
  // the text with the token masked in every form it may take there (see
  // TokenMask).
  std::string MaskToken(std::string text) const;

 private:
  // The reply to a call GatewayRequest made, printed. Throws TransportFailure.
  boost::asio::awaitable<Answer> Answered(
      boost::asio::awaitable<std::pair<platform::http_client::Reply, platform::Error>> exchange) const;
  platform::http_client::Header MaskHeaders(const platform::http_client::Header& headers) const;

  GatewayConfig config_;
  TokenMask token_;
  platform::BlockingPool* files_;
  Transport transport_;
  // Set once avatar requests go as GET; shared by the copies, read and set
  // from every event loop.
  std::shared_ptr<std::atomic<bool>> avatar_by_get_;
};

// Reply bodies printed longer than this are cut, with their size stated.
inline constexpr std::size_t kShownBody = 4096;
// A body as printed: whole up to kShownBody bytes, else its first bytes and
// "... [N bytes, first M shown]", N being size, the body's length as
// received ("more than N" when the read was cut off at the cap).
std::string ShownBody(std::string_view body, std::size_t size, bool cut_off);

}  // namespace routes
