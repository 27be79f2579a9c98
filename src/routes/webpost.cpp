// Requests to the messaging gateway: the request pattern every call follows,
// text sending with its message IDs, and the avatar and contact queries.
#include "routes/webpost.hpp"

#include <uuid/uuid.h>

#include <algorithm>

#include "platform/console.hpp"
#include "platform/http_client.hpp"
#include "platform/json_encode.hpp"
#include "routes/avatar.hpp"
#include "routes/contactos.hpp"
#include "routes/donwload.hpp"
#include "settings/settings.hpp"

namespace routes {

using platform::Error;
using platform::console::Println;

namespace {

constexpr const char* kTokenMask = "***";
constexpr const char* kCode500 = "\"code\":500";

// A version-1 UUID as 32 upper-case hexadecimal digits.
std::string timeUUIDHex() {
  uuid_t uuid;
  uuid_generate_time(uuid);  // never fails; falls back to its own clock state
  char text[37];
  uuid_unparse_upper(uuid, text);
  std::string hex(text);
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex;
}

// The text with every occurrence of the token's value masked.
std::string maskToken(std::string text) {
  const std::string& token = settings::Get().gatewayToken;
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + 3)) {
    text.replace(at, token.size(), kTokenMask);
  }
  return text;
}

}  // namespace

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

std::pair<std::string, Error> phone::marshal() const {
  return {platform::json::ObjectWriter().String("Phone", Phone).Bool("Preview", Preview).Finish(),
          Error()};
}

//---------------------------------------------------------------------------
// The request pattern

std::string gatewayRequest(const std::string& method, const std::string& path, const Encoder& encode) {
  const settings::Settings& s = settings::Get();
  const std::string shown = s.gatewayURL + path + "?token=" + kTokenMask;
  Println("URL:>", shown);

  platform::http_client::Request request;
  request.method = method;
  request.url = s.gatewayURL + path + "?token=" + s.gatewayToken;
  request.display_url = shown;
  request.headers = {{"Content-Type", "application/json"}};
  request.has_body = true;
  const auto encoded = encode();
  if (encoded.second) {
    Println(encoded.second);
  } else {
    request.body = encoded.first;
  }

  auto [reply, err] = platform::http_client::Do(request);
  if (err) throw TransportFailure(maskToken(err.Message()));
  // A body that broke off is printed as far as it came.
  Println("response Status:", reply.status);
  Println("response Headers:", reply.headers);
  Println("response Body:", reply.body);
  return std::move(reply.body);
}

//---------------------------------------------------------------------------
// Text sending

std::pair<std::string, std::string> CreateID() {
  // The IDs are the UUIDs' leading timestamp digits (and, for the stanza ID,
  // version and clock sequence); the node part is never used.
  std::string message_id = timeUUIDHex().substr(0, 12);
  Println(message_id);
  std::string stanza_id = timeUUIDHex().substr(0, 20);
  Println(message_id);
  Println(stanza_id);
  return {message_id, stanza_id};
}

void SendMsg(const std::string& iphone, const std::string& msgdata) {
  gatewayRequest("POST", "/chat/send/text", [&] {
    auto [message_id, stanza_id] = CreateID();
    const msg body{iphone, msgdata, message_id, {stanza_id, settings::Get().participantJID}};
    return body.MarshalMsg();
  });
}

//---------------------------------------------------------------------------
// Avatar and contact queries

void GetAvatar(const std::string& iphone) {
  const std::string body =
      gatewayRequest("GET", "/user/avatar", [&] { return phone{iphone, false}.marshal(); });
  auto [avatar, err] = UnmarshalAvatar(body);
  if (err) Println(err);
  // The download results are dropped: a missing picture is not news.
  if (avatar.Code == 200) downloadFile(avatar.Data.URL, iphone + ".png");
  // The raw text decides the fallback, whatever the decoded code says.
  if (body.find(kCode500) != std::string::npos) {
    downloadFile(settings::Get().fallbackAvatarURL, iphone + ".png");
  }
}

void GetContactos(const std::string& iphone) {
  const std::string body =
      gatewayRequest("GET", "/user/contacts", [&] { return phone{iphone, false}.marshal(); });
  auto [contacts, err] = UnmarshalContacts(body);
  if (err) Println(err);
  Println(contacts.Code);
}

}  // namespace routes
