// The gateway and the tracking server as deployments run them today, end
// to end: the real binary, a real MariaDB with the tracking platform's
// tables, and the stand-in gateway. Events are posted byte for byte as the
// gateway's versions build them (support/gateway_form.hpp). Dialogues run
// side by side, so their 4-second pauses overlap.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "routes/handlers/webhook_auth.hpp"
#include "support/fake_gateway.hpp"
#include "support/gateway_form.hpp"
#include "support/http.hpp"
#include "support/mariadb.hpp"
#include "support/message_event.hpp"
#include "support/service.hpp"

namespace gateway_versions_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Address;
using support::BodyShape;

// The LID of the one dialogue whose event also gives a phone address. The tests below check that
// no avatar request and no picture file goes by this LID, so it must differ from the stranger's
// LID, which is recorded under its own address.
constexpr const char* kLid = "203498571234567@lid";

// Who writes: the chat (and sender) address, and for a chat addressed by
// LID the phone address the gateway gives beside it (or none).
struct From {
  // Fills both Chat and Sender of the event. Its ending alone picks the addressing mode: "@lid"
  // gives "lid", anything else "pn".
  std::string sender;
  // Goes out as SenderAlt even when empty, so a LID sender without a phone address still has the
  // field, holding an empty string.
  std::string sender_alt = "";
};

// Now as the gateway writes it, in the gateway's zone (here -04:00): the
// signed cases need a time within the redelivery window.
std::string GatewayTimestamp() {
  std::string utc = support::Timestamp(-std::chrono::hours(4));
  return utc.substr(0, utc.size() - 1) + "-04:00";
}

// A Message event as current gateways write it, every field of theirs in
// their encoder's order (support::MessageEventJson writes the few an
// ordinary text needs), as a value for support/gateway_form.hpp to encode;
// the text in conversation, or, typed as a reply, in extendedTextMessage.
boost::json::object MessageEvent(const From& from, const std::string& text, bool reply = false) {
  static std::atomic<int> messages{0};
  const bool lid = from.sender.ends_with("@lid");
  const boost::json::object context{
      {"deviceListMetadata", boost::json::object{{"senderKeyHash", "XWr4HbVnIrDPZg=="},
                                                 {"senderTimestamp", 1765791667},
                                                 {"recipientKeyHash", "p9mUJp3r6pvV1Q=="},
                                                 {"recipientTimestamp", 1765791000}}},
      {"deviceListMetadataVersion", 2}};
  boost::json::object message;
  if (reply) {
    message["extendedTextMessage"] = boost::json::object{
        {"text", text},
        {"contextInfo", boost::json::object{{"stanzaID", "3EB0AAAA1111"},
                                            {"participant", from.sender},
                                            {"quotedMessage", boost::json::object{{"conversation", "hola"}}}}}};
  } else {
    message["conversation"] = text;
  }
  message["messageContextInfo"] = context;
  return {
      {"Info", boost::json::object{{"Chat", from.sender},
                                   {"Sender", from.sender},
                                   {"IsFromMe", false},
                                   {"IsGroup", false},
                                   {"AddressingMode", lid ? "lid" : "pn"},
                                   {"SenderAlt", from.sender_alt},
                                   {"RecipientAlt", ""},
                                   {"BroadcastListOwner", ""},
                                   {"BroadcastRecipients", nullptr},
                                   {"ID", "3EB0C4F1A2B3C4D5E6" + std::to_string(messages++)},
                                   {"ServerID", 0},
                                   {"Type", "text"},
                                   {"PushName", "Juan & <Ana>"},
                                   {"Timestamp", GatewayTimestamp()},
                                   {"Category", ""},
                                   {"Multicast", false},
                                   {"MediaType", ""},
                                   {"Edit", ""},
                                   {"MsgBotInfo", boost::json::object{{"EditType", ""}, {"EditTargetID", ""}}},
                                   {"MsgMetaInfo", boost::json::object{{"TargetID", ""}, {"TargetSender", ""}}},
                                   {"VerifiedName", nullptr},
                                   {"DeviceSentMeta", nullptr}}},
      {"Message", message},
      {"IsEphemeral", false},
      {"IsViewOnce", false},
      {"IsViewOnceV2", false},
      {"IsDocumentWithCaption", false},
      {"IsEdit", false},
      {"RawMessage", message},
  };
}

// The content type is taken from the same value as the body, since the two must agree: a multipart
// body can be read only with the boundary named in its header.
support::Reply Post(const support::GatewayPost& post, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: " + post.content_type);
  return support::Fetch("POST", support::WebhookTarget(), post.body, headers);
}

// The current form of a Message event.
support::Reply PostCurrent(const boost::json::object& event) {
  return Post(support::PostShape(BodyShape::kCurrent, event, "Message"));
}

// A file that cannot be opened gives an empty string rather than an error, so comparing the result
// with the expected picture also fails when the file is missing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A service wired to a fresh pair of databases and a stand-in gateway.
class TodaysPeers : public ::testing::Test {
 protected:
  // Only the databases are made here. The service is left to Start, because a test may first have
  // to insert rows or choose settings that the service reads when it starts.
  void SetUp() override {
    support::ClearProxyEnvironment();
    dbs = support::SharedMariaDb().NewDatabases();
  }

  // The three connection settings are written last and replace whatever the caller passed under
  // those names; every other entry goes through as given, an empty optional included.
  void Start(std::map<std::string, std::optional<std::string>> env = {}) {
    env["TRACKING_DSN"] = dbs->TrackingDsn();
    env["CONTACTS_DSN"] = dbs->ContactsDsn();
    env["GATEWAY_URL"] = gateway.URL();
    service = std::make_unique<support::Service>(support::ServiceOptions{.env = std::move(env)});
    ASSERT_TRUE(service->Start()) << service->Stderr();
  }

  // Texts sent, "recipient: text" in the order sent, of the recipients.
  std::vector<std::string> SentTo(const std::vector<std::string>& recipients) const {
    // Walks the gateway's log in the order sent and keeps exact recipient matches, so one dialogue
    // can be read out of several that interleave. The order of the recipients argument has no
    // effect, but an address listed twice would yield its texts twice.
    std::vector<std::string> out;
    for (const auto& t : gateway.Sent()) {
      for (const auto& r : recipients) {
        if (t.recipient == r) out.push_back(t.recipient + ": " + t.body);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the service goes first, while the databases and the
  // gateway it talks to still exist. Keep the service declared last.
  support::FakeGateway gateway;
  std::unique_ptr<support::Databases> dbs;
  // Null until Start is called; a later Start replaces it.
  std::unique_ptr<support::Service> service;
};

//---------------------------------------------------------------------------
// Bodies

TEST_F(TodaysPeers, EveryBodyShapeTheGatewayPostsIsAnswered) {
  Start();
  const struct {
    const char* name;
    BodyShape shape;
  } shapes[] = {
      {"jsondata alone (early gateways)", BodyShape::kEarly},
      {"jsonData and token (2024-25)", BodyShape::kToken},
      {"instanceName, jsonData and userID (current)", BodyShape::kCurrent},
      {"JSON format", BodyShape::kJson},
      {"multipart with a saved media file", BodyShape::kMultipart},
  };
  // These three run parallel to shapes: index i is the same case in each of them.
  std::vector<std::string> senders;
  std::vector<std::string> raw_events;
  std::vector<std::future<support::Reply>> replies;
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    // Each shape gets its own sender and its own text, so its answer and its printed lines can be
    // told apart: shape 3 writes "on 3" from 18095557003.
    senders.push_back(Address(std::to_string(18095557000 + i)));
    const boost::json::object event = MessageEvent({senders.back()}, "on " + std::to_string(i));
    raw_events.push_back(support::GatewayJson(event));
    const support::GatewayPost post = support::PostShape(shapes[i].shape, event, "Message");
    // The lambda holds a copy of the post, since the local one is gone at the end of this pass
    // while the request may still be running.
    replies.push_back(std::async(std::launch::async, [post] { return Post(post); }));
  }
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(shapes[i].name);
    // The reply comes only once the dialogue is over, so waiting for it here is what makes the
    // sent texts complete for the check below.
    const support::Reply reply = replies[i].get();
    EXPECT_EQ(reply.status, 200);
    // Compares the whole list, so a second text to this sender fails as well as a missing one. The
    // space at the end belongs to the text.
    EXPECT_EQ(SentTo({senders[i]}), std::vector<std::string>{senders[i] + ": EVIANDO COMANDO DE ACTIVACION "});
  }
  // The red line shows each event as the gateway's encoder wrote it, and
  // the yellow line its text.
  const std::string out = service->Stdout();
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    EXPECT_NE(out.find("Event Message -> " + raw_events[i] + "\n"), std::string::npos) << shapes[i].name << "\n" << out;
    EXPECT_NE(out.find("\non " + std::to_string(i) + "\n"), std::string::npos) << shapes[i].name;
  }
  EXPECT_EQ(out.find("invalid"), std::string::npos) << out;
}

// The gateway's other events get an empty 200 at once, however large; an
// image carried as base64 beside the event fits the body limit; a body
// above it is refused on its head alone.
TEST_F(TodaysPeers, OtherEventsAndLargeBodies) {
  Start();
  const std::string history(6u << 20, 'h');  // a HistorySync of several MiB
  const boost::json::object empty;
  const struct {
    const char* type;
    boost::json::object event;
  } others[] = {
      {"Presence", {{"From", "18095551234@s.whatsapp.net"}, {"Unavailable", false}, {"LastSeen", "0001-01-01T00:00:00Z"}}},
      {"HistorySync", {{"Data", boost::json::object{{"conversations", boost::json::array{history}}}}}},
      {"Connected", empty},
      {"QR", {{"Codes", boost::json::array{"2@abc", "2@def"}}}},
      {"PairSuccess", {{"ID", "18095550100:12@s.whatsapp.net"}, {"BusinessName", ""}, {"Platform", "android"}}},
      {"CallOffer", {{"CallID", "A1B2"}, {"From", "18095551234@s.whatsapp.net"}}},
      {"GroupInfo", {{"JID", "120363040000000000@g.us"}, {"Join", boost::json::array{"18095551234@s.whatsapp.net"}}}},
  };
  // Posted one after another and checked before the image message below: that message does print
  // an event line and call the gateway, which would spoil the two checks that follow this loop.
  for (const auto& other : others) {
    SCOPED_TRACE(other.type);
    const support::Reply reply = Post(support::PostShape(BodyShape::kCurrent, other.event, other.type));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(service->NewStdout().find("Event"), std::string::npos);
  EXPECT_TRUE(gateway.Requests().empty());

  // An image message of 16 MiB with its file as base64 beside the event,
  // in the current form: about 23 MiB.
  const std::string sender = Address("18095557100");
  // The text is empty, so no command is given; the message shows that it was handled by its single
  // avatar request and its contact row.
  const boost::json::object event = MessageEvent({sender}, "");
  std::string base64;
  // The base64 length of 16 MiB: 16,777,216 bytes are 5,592,405 groups of three and one byte over,
  // hence 5,592,406 groups of four characters, 22,369,624 in all. The loop writes the full groups,
  // 22,369,620 characters, and "AA==" is the last group with its padding.
  base64.reserve(22'369'624);
  for (std::size_t i = 0; i < 22'369'620; ++i) base64.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64]);
  base64 += "AA==";
  // Put together by hand because PostShape is given only an event and its type, with no place for
  // the file's content.
  const std::string envelope = support::GatewayJson(boost::json::object{
      {"base64", base64}, {"event", event}, {"fileName", "3EB0.jpg"}, {"mimeType", "image/jpeg"}, {"type", "Message"}});
  const std::string body = support::CurrentForm(envelope);
  // The base64 alone is about 21.3 MiB and would not pass this check. Its + and / characters, two
  // in every 64, take three characters each once form-encoded, which adds about 1.3 MiB.
  ASSERT_GT(body.size(), 22u << 20);
  ASSERT_LT(body.size(), 32u << 20);
  const support::Reply image = support::Fetch("POST", support::WebhookTarget(), body,
                                              {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(gateway.Requests("/user/avatar").size(), 1u) << "the message's steps ran";
  EXPECT_EQ(dbs->QueryContacts("SELECT telefono FROM contactos"), (support::DbTable{{sender}}));

  // Above the limit: 413 on the head, the body never sent.
  const std::string big = support::RawExchange("POST " + support::WebhookTarget() +
                                               " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                               "boundary=x\r\nContent-Length: 104857600\r\n\r\n");
  // The request announces 100 MiB and sends none of it, so a service that waited for the body
  // before judging its size would not give this answer.
  EXPECT_EQ(big.rfind("HTTP/1.1 413 ", 0), 0u) << big;
}

// The gateway signs the raw body, form or JSON, with its HMAC key.
TEST_F(TodaysPeers, SignedBodiesOfTheCurrentGateway) {
  const std::string key = "gateway-hmac-key-7c1d";
  // With the key set, the posts below go to plain /webhook rather than to WebhookTarget(), so the
  // signature is what separates the accepted cases from the refused one.
  Start({{"WEBHOOK_SECRET", std::nullopt}, {"WEBHOOK_HMAC_KEY", key}});
  const struct {
    const char* name;
    BodyShape shape;
    std::string header;  // the name as sent: any case
    bool good_signature;
    long status;
  } cases[] = {
      {"current form", BodyShape::kCurrent, "x-hmac-signature", true, 200},
      {"JSON", BodyShape::kJson, "X-Hmac-Signature", true, 200},
      {"current form, wrong signature", BodyShape::kCurrent, "x-hmac-signature", false, 401},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sender = Address(std::to_string(18095557200 + i));
    const support::GatewayPost post = support::PostShape(c.shape, MessageEvent({sender}, "hola"), "Message");
    // Signs the very bytes that are posted, after encoding; building the body a second time would
    // give another message ID and so another signature. The bad case signs with a different key,
    // which leaves the header well formed but not matching.
    const std::string signature = routes::SignBody(c.good_signature ? key : "another key", post.body);
    const support::Reply reply = support::Fetch("POST", "/webhook", post.body,
                                                {"Content-Type: " + post.content_type, c.header + ": " + signature});
    EXPECT_EQ(reply.status, c.status);
    // An unregistered sender: one reply, no pause.
    EXPECT_EQ(SentTo({sender}).size(), c.status == 200 ? 1u : 0u);
  }
}

//---------------------------------------------------------------------------
// Dialogues with today's senders and rows

TEST_F(TodaysPeers, TodaysSendersPhonesAndDevices) {
  // Device 12 is shared by three users, so their dialogues read the same rows at the same time.
  // Device 31 has neither a last update nor a position, which gives a device line with nothing
  // after "visto" and the answer that no location is registered. The rows go in before the service
  // starts.
  dbs->ExecTracking(R"sql(
INSERT INTO tc_users (id, name, email, phone) VALUES
  (1, 'Juan', 'juan@example.com', '18095551234'),
  (2, 'Carla', 'carla@example.com', '+1 809-555-3300'),
  (3, 'Flota', 'flota@example.com', '18095554400'),
  (4, 'Rosa', 'rosa@example.com', '18095555500');
INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES
  (12, 'Camion 1', '864893030000012', '2026-12-15 08:10:00', 120),
  (30, 'GPS Norte', 'TRK-ALFA-01', '2024-01-10 10:00:00', 300),
  (31, 'Moto Sur', 'APP-MOTO-31', NULL, NULL);
INSERT INTO tc_user_device (userid, deviceid) VALUES (1, 12), (2, 12), (3, 30), (3, 31), (4, 12);
INSERT INTO tc_positions (id, deviceid, latitude, longitude) VALUES
  (120, 12, 18.4861, -69.9312),
  (300, 30, 19.4517, -70.697);
)sql");
  Start();
  // Coordinates appear without trailing zeros, as in -70.697, so the links also fix how the
  // numbers are written.
  const std::string link12 = "https://www.google.com/maps/search/?api=1&query=18.4861,-69.9312";
  const std::string link30 = "https://www.google.com/maps/search/?api=1&query=19.4517,-70.697";
  const std::string juan = Address("18095551234");
  const std::string rosa = Address("18095555500");
  const std::string carla = Address("18095553300");
  const std::string flota = Address("18095554400");
  const std::string stranger_lid = "203498579999999@lid";
  // The greeting goes to the registered phone's digits and the other lines to the chat address.
  // For Carla the digits are 18095553300 while the phone shown stays as stored, +1 809-555-3300.
  // Device lines are not included, as they differ by user.
  const auto hola_head = [](const std::string& phone, const std::string& chat, const std::string& name,
                            const std::string& shown) {
    return std::vector<std::string>{
        phone + ": Hola " + name + " usted esta registrado con el numero de telefono " + shown,
        chat + ": Listado de comandos",
        chat + ": Comando  ON + ID del dispositivo",
        chat + ": Comando  OFF + ID del dispositivo",
        chat + ": Comando  ESTATUS + ID del dispositivo",
        chat + ": Estos son los dispositivos asociados a su cuenta",
    };
  };
  const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    From from;
    std::string text;
    bool reply;
    // Includes addresses that should receive nothing, such as the stranger's bare digits or
    // Carla's phone as stored: a text sent there would appear in the list and break the
    // comparison.
    std::vector<std::string> recipients;  // whose texts are looked at
    std::vector<std::string> sent;
  } cases[] = {
      {"text typed as a reply", {rosa}, "estatus 12", true, {"18095555500", rosa},
       {"18095555500: Consultando Ubicacion", "18095555500: " + link12}},
      {"LID sender with a phone address", {kLid, juan}, "Hola", false, {"18095551234", kLid},
       plus(hola_head("18095551234", kLid, "Juan", "18095551234"),
            {std::string(kLid) + ": Nombre -> Camion 1 ID -> 12 Ultima vez visto 2026-12-15 08:10:00"})},
      {"LID sender without a phone address", {stranger_lid}, "hola", false, {stranger_lid, "203498579999999"},
       {stranger_lid + ": USTED NO ESTA REGISTRADO EN NUESTRA PLATAFORMA"}},
      {"phone stored with + and dashes, HOLA", {carla}, "hola", false, {"18095553300", carla, "+1 809-555-3300"},
       plus(hola_head("18095553300", carla, "Carla", "+1 809-555-3300"),
            {carla + ": Nombre -> Camion 1 ID -> 12 Ultima vez visto 2026-12-15 08:10:00"})},
      {"devices with a text uniqueid and a NULL lastupdate, HOLA", {flota}, "hola", false, {"18095554400", flota},
       plus(hola_head("18095554400", flota, "Flota", "18095554400"),
            {flota + ": Nombre -> GPS Norte ID -> 30 Ultima vez visto 2024-01-10 10:00:00",
             flota + ": Nombre -> Moto Sur ID -> 31 Ultima vez visto "})},
  };
  // All five dialogues run at once, and every reply is collected before any text is compared, so
  // the log is complete by then.
  std::vector<std::future<support::Reply>> replies;
  for (const auto& c : cases) {
    const boost::json::object event = MessageEvent(c.from, c.text, c.reply);
    replies.push_back(std::async(std::launch::async, [event] { return PostCurrent(event); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  for (const auto& c : cases) EXPECT_EQ(SentTo(c.recipients), c.sent) << c.name;

  // ESTATUS through the registered phone's digits, for the phone stored
  // with + and dashes and for both devices of today's rows.
  const auto before = gateway.Sent().size();
  const struct {
    std::string chat;
    std::string text;
  } estatus[] = {{carla, "estatus 12"}, {flota, "estatus 30"}, {flota, "estatus 31"}};
  replies.clear();
  for (const auto& e : estatus) {
    const boost::json::object event = MessageEvent({e.chat}, e.text);
    replies.push_back(std::async(std::launch::async, [event] { return PostCurrent(event); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  // A multiset, because the three dialogues interleave in no fixed order and two of them send
  // "Consultando Ubicacion" to the same phone; a plain set would count that text once.
  std::multiset<std::string> sent;
  const auto all = gateway.Sent();
  // Starts at the log's size before this round, leaving out the texts of the five earlier
  // dialogues.
  for (std::size_t i = before; i < all.size(); ++i) sent.insert(all[i].recipient + ": " + all[i].body);
  EXPECT_EQ(sent, (std::multiset<std::string>{
                      "18095553300: Consultando Ubicacion", "18095553300: " + link12,
                      "18095554400: Consultando Ubicacion", "18095554400: " + link30,
                      "18095554400: Consultando Ubicacion", "18095554400: No hay ubicacion registrada"}));

  // The LID sender's avatar and contact row are its phone address's; the
  // one without a phone address is recorded under its LID, after a line.
  std::vector<std::string> avatar_phones;
  for (const auto& r : gateway.Requests("/user/avatar")) avatar_phones.push_back(support::JsonString(r.body, "Phone"));
  EXPECT_EQ(std::count(avatar_phones.begin(), avatar_phones.end(), std::string(kLid)), 0);
  EXPECT_EQ(std::count(avatar_phones.begin(), avatar_phones.end(), stranger_lid), 1);
  EXPECT_EQ(ReadFile(service->Dir() / "downloads/images" / (juan + ".png")), support::FakeGateway::Picture());
  EXPECT_FALSE(fs::exists(service->Dir() / "downloads/images" / (std::string(kLid) + ".png")));
  // One row per sender although Carla wrote twice and Flota three times. The order is that of
  // strings, so the stranger's address, which starts with 2, comes last.
  EXPECT_EQ(dbs->QueryContacts("SELECT telefono, avatar FROM contactos ORDER BY telefono"),
            (support::DbTable{{juan, juan + ".png"},
                              {carla, carla + ".png"},
                              {flota, flota + ".png"},
                              {rosa, rosa + ".png"},
                              {stranger_lid, stranger_lid + ".png"}}));
  const std::string out = service->Stdout();
  EXPECT_NE(out.find("Sender's phone unknown: " + stranger_lid +
                     " is a LID address and the event gives no phone address for it\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Sender's phone unknown: " + std::string(kLid)), std::string::npos);
  EXPECT_NE(out.find("Phone 18095553300 found by its digits: user 2\n"), std::string::npos) << out;
}

//---------------------------------------------------------------------------
// The avatar request's method

TEST_F(TodaysPeers, AvatarMethodOfPostOnlyAndGetOnlyGateways) {
  const std::string switched =
      "Avatar requests: the gateway answered POST with 405 Method Not Allowed; sending them as GET from now on "
      "(GATEWAY_AVATAR_METHOD=GET pins it)\n";
  // The old gateway without a setting sees three requests for two messages: POST, refused with
  // 405, then GET for the same message, and GET straight away for the second. A pinned method
  // gives two requests and no switch line, and "post" shows that case does not matter.
  const struct {
    const char* name;
    support::AvatarMethod gateway;
    std::optional<std::string> setting;
    std::vector<std::string> methods;  // the avatar requests of two messages from one sender, in order
    bool switch_line;
    bool stored;
  } cases[] = {
      {"current gateway (POST only)", support::AvatarMethod::kPostOnly, std::nullopt, {"POST", "POST"}, false, true},
      {"old gateway (GET only)", support::AvatarMethod::kGetOnly, std::nullopt, {"POST", "GET", "GET"}, true, true},
      {"old gateway, GET pinned", support::AvatarMethod::kGetOnly, "GET", {"GET", "GET"}, false, true},
      {"current gateway, POST pinned", support::AvatarMethod::kPostOnly, "post", {"POST", "POST"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetAvatarMethod(c.gateway);
    // The gateway and its log outlive each case, so only requests from this index on belong to the
    // current one.
    const std::size_t before = gateway.Requests("/user/avatar").size();
    Start({{"GATEWAY_AVATAR_METHOD", c.setting}});
    const std::string sender = Address("18095557300");
    // Sent one after the other, not side by side, because the second message must find the method
    // the first one settled on.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(PostCurrent(MessageEvent({sender}, "")).status, 200);
    const auto requests = gateway.Requests("/user/avatar");
    std::vector<std::string> methods;
    for (std::size_t i = before; i < requests.size(); ++i) methods.push_back(requests[i].method);
    EXPECT_EQ(methods, c.methods);
    const std::string out = service->Stdout();
    EXPECT_EQ(out.find(switched) != std::string::npos, c.switch_line) << out;
    // The first and last occurrence are the same place when the line is printed once, and both are
    // npos when it is not printed at all, so this holds for every case.
    EXPECT_EQ(out.find(switched), out.rfind(switched)) << "said once";
    EXPECT_EQ(fs::exists(service->Dir() / "downloads/images" / (sender + ".png")), c.stored);
    // Ends this service before the next case starts one. Without it, Start would build the new
    // service while the old one still existed, since the assignment destroys the old one only
    // afterwards.
    service.reset();
  }
}

// Needs no databases or gateway, hence no fixture: the setting is refused during the start, with
// exit status 2 and a line naming the accepted values.
TEST(GatewayAvatarMethodSetting, UnreadableValueStopsTheStart) {
  support::Service service({.env = {{"GATEWAY_AVATAR_METHOD", "PUT"}}});
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(service.Wait(), 2);
  EXPECT_NE(service.Stderr().find("GATEWAY_AVATAR_METHOD: auto, POST or GET"), std::string::npos)
      << service.Stderr();
}

}  // namespace gateway_versions_test
