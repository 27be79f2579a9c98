// DecodeEvent: webhook bodies as the gateway posts them (and malformed
// ones) and the event each one becomes, with the errors it carries.
#include "routes/events/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/console/console.hpp"
#include "support/gateway_form.hpp"

namespace {

using routes::ChatPresenceEvent;
using routes::MessageEvent;
using routes::ReadReceiptEvent;
using routes::UnknownEvent;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The event in a few words: its kind, the fields a case looks at and the
// event's own decode error.
std::string Summary(const routes::Event& event) {
  return std::visit(
      Overloaded{
          [](const MessageEvent& e) {
            return "message sender=" + e.message.Info.Sender + " id=" + e.message.Info.ID +
                   " text=" + routes::MessageText(e.message) + " raw=" + e.raw + " error=" + e.error.Message();
          },
          [](const ReadReceiptEvent& e) {
            return "receipt " + platform::console::Text(e.receipt) + " error=" + e.error.Message();
          },
          [](const ChatPresenceEvent& e) {
            return "presence state=" + e.presence.State + " error=" + e.error.Message();
          },
          [](const UnknownEvent& e) { return "unknown type=" + e.type; },
      },
      event);
}

TEST(DecodeEvent, BodiesAndTheEventsTheyBecome) {
  const struct {
    const char* name;
    std::string body;
    std::string error;  // the body's own: unescape or envelope
    std::string event;
  } cases[] = {
      {"form-encoded message",
       "jsondata=%7B%22type%22%3A%22Message%22%2C%22event%22%3A%7B%22Info%22%3A%7B%22Sender%22%3A%221%40s%22%2C"
       "%22ID%22%3A%22AB%22%7D%2C%22Message%22%3A%7B%22conversation%22%3A%22hola+mundo%22%7D%7D%7D",
       "",
       R"(message sender=1@s id=AB text=hola mundo raw={"Info":{"Sender":"1@s","ID":"AB"},)"
       R"("Message":{"conversation":"hola mundo"}} error=)"},
      {"keys in another case", R"({"TYPE":"Message","EVENT":{"INFO":{"sender":"2@s"},"message":{"Conversation":"x"}}})",
       "", R"(message sender=2@s id= text=x raw={"INFO":{"sender":"2@s"},"message":{"Conversation":"x"}} error=)"},
      {"text typed as a reply", R"({"type":"Message","event":{"Message":{"extendedTextMessage":{"text":"hola",)"
       R"("contextInfo":{"stanzaID":"X","quotedMessage":{"conversation":"antes"}}}}}})", "",
       R"(message sender= id= text=hola raw={"Message":{"extendedTextMessage":{"text":"hola","contextInfo":)"
       R"({"stanzaID":"X","quotedMessage":{"conversation":"antes"}}}}} error=)"},
      {"conversation before extended text", R"({"type":"Message","event":{"Message":{"conversation":"a",)"
       R"("extendedTextMessage":{"text":"b"}}}})", "",
       R"(message sender= id= text=a raw={"Message":{"conversation":"a","extendedTextMessage":{"text":"b"}}} error=)"},
      {"message without an event", R"({"type":"Message"})", "",
       "message sender= id= text= raw= error=unexpected end of JSON input"},
      {"message with a null event", R"({"type":"Message","event":null})", "",
       "message sender= id= text= raw=null error="},
      {"numeric timestamp fills the rest",
       R"({"type":"Message","event":{"Info":{"Timestamp":1,"Sender":"3@s"},"Message":{"conversation":"on 1"}}})", "",
       R"(message sender=3@s id= text=on 1 raw={"Info":{"Timestamp":1,"Sender":"3@s"},"Message":{"conversation":"on 1"}})"
       " error=json: cannot unmarshal number into field Info.Timestamp of type string"},
      {"receipt with an empty event", R"(jsondata={"type":"ReadReceipt","event":{}})", "",
       "receipt {  false false  []  } error="},
      {"receipt with a type error", R"({"type":"ReadReceipt","event":{"Chat":"c@s","MessageIDs":"A"}})", "",
       "receipt {c@s  false false  []  } error=json: cannot unmarshal string into field Receipt.MessageIDs of type "
       "[]string"},
      {"presence, a literal plus is a space", R"({"type":"ChatPresence","event":{"State":"a+b"}})", "",
       "presence state=a b error="},
      {"presence that is not an object", R"({"type":"ChatPresence","event":"typing"})", "",
       "presence state= error=json: cannot unmarshal string into value of type ChatPresence"},
      {"type compared exactly", R"({"type":"message","event":{"Info":{"Sender":"1@s"}}})", "",
       "unknown type=message"},
      {"other type", R"({"type":"Connected","event":{}})", "", "unknown type=Connected"},
      {"no type", R"({"event":{"a":1}})", "", "unknown type="},
      {"empty body", "", "unexpected end of JSON input", "unknown type="},
      {"bad escape", "jsondata=%zz%7B%7D", R"(invalid URL escape "%zz")", "unknown type="},
      // Other fields beside the envelope's do not disturb it.
      {"second form field", R"(jsondata={"type":"Message"}&x=1)", "",
       "message sender= id= text= raw= error=unexpected end of JSON input"},
      {"not JSON", "hola", "invalid character 'h' at offset 0", "unknown type="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const routes::DecodedEvent decoded = routes::DecodeEvent(c.body, "");
    EXPECT_EQ(decoded.error.Message(), c.error);
    EXPECT_EQ(Summary(decoded.event), c.event);
  }
}

// Every shape in which the gateway has posted its events, byte for byte as
// its versions build them, decodes to the same message.
TEST(DecodeEvent, EveryShapeTheGatewayPosts) {
  const boost::json::object event{
      {"Info", boost::json::object{{"Chat", "18095551234@s.whatsapp.net"},
                                   {"Sender", "18095551234@s.whatsapp.net"},
                                   {"ID", "3EB0C4F1A2B3C4D5E6F7"},
                                   {"PushName", "Juan & <Ana>"}}},
      {"Message", boost::json::object{{"conversation", "estatus 12 a+b=c&d %41"}}}};
  const std::string raw = support::GatewayJson(event);
  const std::string expected = "message sender=18095551234@s.whatsapp.net id=3EB0C4F1A2B3C4D5E6F7 text=estatus 12 "
                               "a+b=c&d %41 raw=" + raw + " error=";
  const struct {
    const char* name;
    support::BodyShape shape;
  } shapes[] = {
      {"jsondata alone", support::BodyShape::kEarly},
      {"jsonData and token", support::BodyShape::kToken},
      {"instanceName, jsonData and userID", support::BodyShape::kCurrent},
      {"JSON", support::BodyShape::kJson},
      {"multipart with a file", support::BodyShape::kMultipart},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const support::GatewayPost post = support::PostShape(shape.shape, event, "Message");
    const routes::DecodedEvent decoded = routes::DecodeEvent(post.body, post.content_type);
    EXPECT_EQ(decoded.error.Message(), "");
    EXPECT_EQ(Summary(decoded.event), expected);
  }
}

// How each content type's body is read, and what a body that lacks its
// envelope prints.
TEST(DecodeEvent, ContentTypesAndTheirFaults) {
  const std::string envelope = R"({"event":{},"type":"ReadReceipt"})";
  const std::string form = support::GatewayFormEscape(envelope);
  const std::string receipt = "receipt {  false false  []  } error=";
  const std::string boundary = "b0undary";
  const auto part = [&](const std::string& name, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + content + "\r\n";
  };
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const std::string end = "--" + boundary + "--\r\n";
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    std::string error;
    std::string event;
  } cases[] = {
      {"fields in any order", "application/x-www-form-urlencoded", "userID=1&jsonData=" + form + "&instanceName=x",
       "", receipt},
      {"a field name escaped", "", "json%44ata=" + form, "", receipt},
      {"the first envelope field wins", "", "jsonData=" + form + "&jsondata=%7B", "", receipt},
      {"a bad escape in another field", "", "token=%zz&jsonData=" + form, "", receipt},
      {"a bad escape in the envelope", "", "jsonData=%7B%zz&token=1", R"(invalid URL escape "%zz")", "unknown type="},
      {"no envelope field: read whole", "", "userID=1", "invalid character 'u' at offset 0", "unknown type="},
      {"any other content type is a form", "text/plain", "jsondata=" + form, "", receipt},
      {"JSON with parameters, in any case", "Application/JSON; charset=utf-8", envelope, "", receipt},
      {"JSON is not unescaped", "application/json", R"({"event":{"State":"a+b%41"},"type":"ChatPresence"})", "",
       "presence state=a+b%41 error="},
      {"a form posted as JSON", "application/json", "jsonData=" + form, "invalid character 'j' at offset 0",
       "unknown type="},
      {"multipart", multipart, part("userID", "1") + part("jsonData", envelope) + end, "", receipt},
      {"multipart, early field name, quoted boundary, preamble", "multipart/form-data; boundary=\"" + boundary + "\"",
       "preamble\r\n" + part("jsondata", envelope) + end, "", receipt},
      {"multipart without a boundary", "multipart/form-data", part("jsonData", envelope) + end,
       "multipart body without a boundary", "unknown type="},
      {"multipart without the envelope", multipart, part("userID", "1") + end,
       "multipart body without a jsonData part", "unknown type="},
      {"multipart cut short", multipart, part("jsonData", envelope), "multipart body without a jsonData part",
       "unknown type="},
      {"multipart with another boundary", multipart, "--other\r\n" + part("jsonData", envelope).substr(12) + end,
       "multipart body without a jsonData part", "unknown type="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const routes::DecodedEvent decoded = routes::DecodeEvent(c.body, c.content_type);
    EXPECT_EQ(decoded.error.Message(), c.error);
    EXPECT_EQ(Summary(decoded.event), c.event);
  }
}

// A syntax error in the envelope fills nothing, so even a "Message" type
// written before the fault is not acted on.
TEST(DecodeEvent, TruncatedEnvelopeIsUnknown) {
  const routes::DecodedEvent decoded = routes::DecodeEvent(R"({"type":"Message","event":{"Info":)", "");
  EXPECT_EQ(decoded.error.Message(), "unexpected end of JSON input");
  EXPECT_TRUE(std::holds_alternative<UnknownEvent>(decoded.event));
}

}  // namespace
