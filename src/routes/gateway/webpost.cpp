// Requests to the messaging gateway: the request pattern every call follows,
// text sending with its message IDs, and the avatar and contact queries.
#include "routes/gateway/webpost.hpp"

#include <algorithm>
#include <chrono>

#include "platform/console/console.hpp"
#include "platform/http_client/client.hpp"
#include "platform/json/encode.hpp"
#include "platform/uuid.hpp"
#include "routes/gateway/avatar.hpp"
#include "routes/gateway/contactos.hpp"
#include "routes/gateway/donwload.hpp"

namespace routes {

using platform::Error;
using platform::console::Println;

namespace {

constexpr const char* kAvatarByGet =
    "Avatar requests: the gateway answered POST with 405 Method Not Allowed; sending them as GET from now on "
    "(GATEWAY_AVATAR_METHOD=GET pins it)";

// Limits of one gateway call. Every call is a small exchange on the local
// network that takes milliseconds; 30 s, the time allowed for connecting,
// is far beyond any working gateway and short of what makes the user give
// up. A contact list of 100,000 contacts is about 16 MiB, the largest reply
// a gateway should send.
constexpr std::chrono::seconds kGatewayDeadline{30};
constexpr std::size_t kGatewayMaxReply = 16u << 20;

// A version-1 UUID as 32 upper-case hexadecimal digits.
std::string TimeUuidHex() {
  std::string hex = platform::uuid::NewTimeText();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex;
}

}  // namespace

//---------------------------------------------------------------------------
// Printing replies

Gateway::Gateway(GatewayConfig config, platform::BlockingPool& files, Transport transport)
    : config_(std::move(config)),
      token_(config_.token),
      files_(&files),
      transport_(std::move(transport)),
      avatar_by_get_(std::make_shared<std::atomic<bool>>(config_.avatar_method == settings::AvatarMethod::kGet)) {}

std::string Gateway::MaskToken(std::string text) const { return token_.Apply(std::move(text)); }

// The header map with the token masked in every name and value.
platform::http_client::Header Gateway::MaskHeaders(const platform::http_client::Header& headers) const {
  platform::http_client::Header masked;
  for (const auto& [name, values] : headers) {
    auto& out = masked[MaskToken(name)];
    for (const auto& value : values) out.push_back(MaskToken(value));
  }
  return masked;
}

std::string ShownBody(std::string_view body, std::size_t size, bool cut_off) {
  if (body.size() <= kShownBody && !cut_off) return std::string(body);
  // Cut before a UTF-8 continuation byte would split a character.
  std::size_t end = std::min(body.size(), kShownBody);
  while (end > 0 && end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end)) + "... [" + (cut_off ? "more than " : "") +
         std::to_string(size) + " bytes, first " + std::to_string(end) + " shown]";
}

//---------------------------------------------------------------------------
// Request records

std::pair<std::string, Error> msg::MarshalMsg() const {
  const std::string context = platform::json::ObjectWriter()
                                  .String("StanzaId", ContextInfo.StanzaID)
                                  .String("Participant", ContextInfo.Participant)
                                  .Finish();
  return {platform::json::ObjectWriter()
              .String("Phone", Phone)
              .String("Body", Body)
              .String("Id", ID)
              .Raw("ContextInfo", context)
              .Finish(),
          Error()};
}

std::pair<std::string, Error> phone::Marshal() const {
  return {platform::json::ObjectWriter().String("Phone", Phone).Bool("Preview", Preview).Finish(),
          Error()};
}

//---------------------------------------------------------------------------
// The request pattern

// Not a coroutine: the request goes straight into the transport's call,
// whose frame holds it while the call waits for its turn and its reply;
// only the reply's handling (Answered) waits beside it.
boost::asio::awaitable<Gateway::Answer> Gateway::GatewayRequest(const std::string& method, const std::string& path,
                                                                const Encoder& encode) const {
  const std::string shown = config_.url + path + "?token=" + TokenMask::kShown;
  // "URL:>" as it stands: operators' log readers find each gateway call by it.
  Println("URL:>", shown);

  platform::http_client::Request request;
  request.method = method;
  request.url = config_.url + path + "?token=" + token_.InUrl();
  request.display_url = shown;
  request.headers = {{"Content-Type", "application/json"}};
  request.has_body = true;
  const auto encoded = encode();
  if (encoded.second) {
    Println(encoded.second);
  } else {
    request.body = encoded.first;
  }

  request.deadline = kGatewayDeadline;
  request.max_body = kGatewayMaxReply;
  return Answered(transport_(std::move(request)));
}

boost::asio::awaitable<Gateway::Answer> Gateway::Answered(
    boost::asio::awaitable<std::pair<platform::http_client::Reply, Error>> exchange) const {
  auto [reply, err] = co_await std::move(exchange);
  if (err) throw TransportFailure(MaskToken(err.Message()));
  // The reply may echo the request URL anywhere. A body that broke off is
  // printed as far as it came.
  Println("response Status:", MaskToken(reply.status));
  Println("response Headers:", MaskHeaders(reply.headers));
  Println("response Body:", ShownBody(MaskToken(reply.body), reply.body.size(), reply.body_too_large));
  co_return Answer{reply.status_code, std::move(reply.body)};
}

//---------------------------------------------------------------------------
// Text sending

std::pair<std::string, std::string> CreateID() {
  // The IDs are the UUIDs' leading timestamp digits (and, for the stanza ID,
  // version and clock sequence); the node part is never used.
  std::string message_id = TimeUuidHex().substr(0, 12);
  Println(message_id);
  std::string stanza_id = TimeUuidHex().substr(0, 20);
  // The message ID is printed a second time, right before the stanza ID:
  // operators' log readers take a sent text's IDs from these three lines,
  // counted as they stand.
  Println(message_id);
  Println(stanza_id);
  return {message_id, stanza_id};
}

boost::asio::awaitable<void> Gateway::SendMsg(const std::string& phone, const std::string& text) {
  co_await GatewayRequest("POST", "/chat/send/text", [&] {
    auto [message_id, stanza_id] = CreateID();
    const msg body{phone, text, message_id, {stanza_id, config_.participant}};
    return body.MarshalMsg();
  });
}

//---------------------------------------------------------------------------
// Avatar and contact queries

boost::asio::awaitable<void> Gateway::GetAvatar(const std::string& chat) {
  const Encoder encode = [&] { return routes::phone{chat, false}.Marshal(); };
  const bool by_get = avatar_by_get_->load();
  Answer answer = co_await GatewayRequest(by_get ? "GET" : "POST", "/user/avatar", encode);
  if (!by_get && answer.status_code == 405 && config_.avatar_method == settings::AvatarMethod::kAuto) {
    // A gateway from before late 2022: the first of the requests that meet
    // the 405 says so, and each of them is sent again as GET.
    if (!avatar_by_get_->exchange(true)) Println(kAvatarByGet);
    answer = co_await GatewayRequest("GET", "/user/avatar", encode);
  }
  const std::string& body = answer.body;
  auto [avatar, err] = UnmarshalAvatar(body);
  if (err) Println(err);
  const AvatarDownloads downloads = AvatarReplyAsks(avatar, body);
  // The download results are dropped: a missing picture is not news.
  if (downloads.picture) co_await downloadFile(*files_, avatar.Data.URL, chat + ".png");
  if (downloads.fallback) co_await downloadFile(*files_, config_.fallback_avatar_url, chat + ".png");
}

boost::asio::awaitable<void> Gateway::GetContactos(const std::string& chat) {
  const std::string body =
      (co_await GatewayRequest("GET", "/user/contacts", [&] { return routes::phone{chat, false}.Marshal(); })).body;
  auto [contacts, err] = UnmarshalContacts(body);
  if (err) Println(err);
  Println(contacts.Code);
}

}  // namespace routes
