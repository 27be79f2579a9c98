// DecodeEvent: webhook bodies as the gateway posts them (and malformed
// ones) and the event each one becomes, with the errors it carries.
#include "routes/events/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/console/console.hpp"

namespace {

using routes::ChatPresenceEvent;
using routes::MessageEvent;
using routes::ReadReceiptEvent;
using routes::UnknownEvent;

// Hands whole webhook bodies to routes::DecodeEvent and compares the resulting event, flattened to
// one line by Summary, with the expected text. Overloaded joins several lambdas into one callable,
// so that std::visit picks the one for the alternative the event holds; its template arguments are
// deduced from the braces, which C++20 allows for aggregates without a deduction guide. Errors
// live at two levels: the body's own in DecodedEvent::error, and that of the inner record inside
// the event. The tests check which level a fault ends up at.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The event in a few words: its kind, the fields a case looks at and the
// event's own decode error.
std::string Summary(const routes::Event& event) {
  // std::visit needs a lambda for every alternative of Event and the same return type from each,
  // here std::string. A new alternative without its own lambda stops this from compiling.
  return std::visit(
      Overloaded{
          [](const MessageEvent& e) {
            return "message sender=" + e.message.Info.Sender + " id=" + e.message.Info.ID +
                   " text=" + e.message.Message.Conversation + " raw=" + e.raw + " error=" + e.error.Message();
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
  // The prefix is removed and the text unescaped before the JSON is read, also for a body without
  // the prefix, which is why a+b arrives as "a b". Offsets in errors count from the text after the
  // prefix: {"type":"Message"} is 18 characters long, at positions 0 to 17, so the '&' behind it
  // is reported at offset 18.
  const struct {
    const char* name;
    std::string body;
    std::string error;  // the body's own: unescape or envelope
    // The expected Summary line. A fault inside the event keeps the event's kind and appears after
    // "error=", with the body's error empty, as for the numeric timestamp; a fault in the body
    // itself gives an unknown event with an empty type.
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
      {"second form field", R"(jsondata={"type":"Message"}&x=1)",
       "invalid character '&' after top-level value at offset 18", "unknown type="},
      {"not JSON", "hola", "invalid character 'h' at offset 0", "unknown type="},
  };
  for (const auto& c : cases) {
    // The bodies are long and partly escaped, so a failure of either check below is reported with
    // the case's short name.
    SCOPED_TRACE(c.name);
    const routes::DecodedEvent decoded = routes::DecodeEvent(c.body);
    EXPECT_EQ(decoded.error.Message(), c.error);
    // Summary includes the event's own error, so this one comparison covers the kind, the fields
    // and the inner decoding together.
    EXPECT_EQ(Summary(decoded.event), c.event);
  }
}

// A syntax error in the envelope fills nothing, so even a "Message" type
// written before the fault is not acted on.
TEST(DecodeEvent, TruncatedEnvelopeIsUnknown) {
  const routes::DecodedEvent decoded = routes::DecodeEvent(R"({"type":"Message","event":{"Info":)");
  // The same message as for a complete envelope that lacks an event, but at the other level: there
  // the envelope is sound and the error sits in the MessageEvent, here the envelope is never
  // closed and the error is the body's own.
  EXPECT_EQ(decoded.error.Message(), "unexpected end of JSON input");
  EXPECT_TRUE(std::holds_alternative<UnknownEvent>(decoded.event));
}

}  // namespace
