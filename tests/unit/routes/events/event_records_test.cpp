// The gateway's event records: the envelope and the three event kinds, as
// the webhook decodes them.
#include <gtest/gtest.h>

#include <string>

#include "platform/console/console.hpp"
#include "platform/json/decode.hpp"
#include "routes/events/chatpresence.hpp"
#include "routes/events/messageinfo.hpp"
#include "routes/events/receipt.hpp"
#include "routes/events/envelope.hpp"

namespace {

using platform::console::Text;
using platform::json::DecodeJson;

// Passes JSON texts to the event decoders and checks the filled fields, the printed form of whole
// records and the exact error messages. Decoding takes two steps: DecodeJson fills the envelope,
// routes::dt, which keeps the event's value as raw JSON text, and an Unmarshal function then turns
// such text into a record and an error. A type error and a filled record can come back together,
// so the tests look at both halves of the pair. This constant is a full message event with nested
// metadata.
const std::string kMessageEvent =
    R"({"Info": {"Chat":"5215512345678@s.whatsapp.net","Sender":"5215512345678@s.whatsapp.net",)"
    R"("IsFromMe":false,"IsGroup":false,"BroadcastListOwner":"","ID":"3EB0C767D71D8E8B2B7F","Type":"text",)"
    R"("PushName":"Pedro","Timestamp":"2024-03-01T10:00:00-06:00","Category":"","Multicast":false,)"
    R"("MediaType":"","DeviceSentMeta":null},)"
    R"("Message":{"conversation":"hola","messageContextInfo":{"deviceListMetadata":{"senderTimestamp":1709300000,)"
    R"("recipientKeyHash":"abc=","recipientTimestamp":1709300001},"deviceListMetadataVersion":2}},)"
    R"("IsEphemeral":false,"IsViewOnce":true,"RawMessage":{"conversation":"hola"}})";

TEST(EventRecords, MessageDecodesInTwoStages) {
  // The spaces around the event's value belong to the envelope: the raw text compared below must
  // equal kMessageEvent exactly, without them.
  const std::string envelope = R"({"type":"Message","state":"",  "event":  )" + kMessageEvent + " }";
  routes::dt e;
  ASSERT_FALSE(DecodeJson(envelope, e));
  EXPECT_EQ(e.Type, "Message");
  EXPECT_EQ(e.Event.text, kMessageEvent);

  auto [u, err] = routes::UnmarshalMessageInfo(e.Event.text);
  EXPECT_FALSE(err);
  // Text prints values in field order without names, so an empty string shows only as two adjacent
  // spaces, and the null DeviceSentMeta as <nil>. RawMessage carries no messageContextInfo, hence
  // its zeros and empty hash.
  EXPECT_EQ(Text(u),
            "{{5215512345678@s.whatsapp.net 5215512345678@s.whatsapp.net false false  3EB0C767D71D8E8B2B7F text "
            "Pedro 2024-03-01T10:00:00-06:00  false  <nil>} {hola {{1709300000 abc= 1709300001} 2}} false true "
            "{hola {{0  0} 0}}}");
}

TEST(EventRecords, KeysInOtherCaseMatch) {
  routes::dt e;
  // Case is ignored at both stages: TYPE and EVENT in the envelope, then INFO, sender, message and
  // Conversation inside the raw text.
  ASSERT_FALSE(DecodeJson(R"({"TYPE":"Message","EVENT":{"INFO":{"sender":"1@s"},"message":{"Conversation":"x"}}})", e));
  EXPECT_EQ(e.Type, "Message");
  auto [u, err] = routes::UnmarshalMessageInfo(e.Event.text);
  EXPECT_FALSE(err);
  EXPECT_EQ(u.Info.Sender, "1@s");
  EXPECT_EQ(u.Message.Conversation, "x");
}

TEST(EventRecords, NumericTimestampIsATypeErrorAndTheRestFills) {
  // Sender and Message stand after the faulty Timestamp, so finding them filled shows that
  // decoding went on past the type error.
  auto [u, err] = routes::UnmarshalMessageInfo(
      R"({"Info":{"Chat":"c@s","Timestamp":1709300000,"Sender":"s@s"},"Message":{"conversation":"hola"}})");
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into field Info.Timestamp of type string");
  EXPECT_EQ(u.Info.Chat, "c@s");
  EXPECT_EQ(u.Info.Sender, "s@s");
  EXPECT_EQ(u.Info.Timestamp, "");
  EXPECT_EQ(u.Message.Conversation, "hola");
}

TEST(EventRecords, EnvelopeWithoutTypeOrEvent) {
  const struct {
    std::string json;
    std::string type, event;
  } cases[] = {
      {R"({"event":{"a":1}})", "", R"({"a":1})"},
      {R"({"type":"Message"})", "Message", ""},
      {R"({"type":"Message","event":null})", "Message", "null"},
  };
  for (const auto& c : cases) {
    routes::dt e;
    EXPECT_FALSE(DecodeJson(c.json, e)) << c.json;
    EXPECT_EQ(e.Type, c.type);
    // A missing event leaves the text empty, while an explicit null is kept as the four letters
    // null. The two checks after the loop depend on that difference.
    EXPECT_EQ(e.Event.text, c.event);
  }
  // A null event decodes to an empty record without an error; a missing one is empty input.
  EXPECT_FALSE(routes::UnmarshalMessageInfo("null").second);
  EXPECT_EQ(routes::UnmarshalMessageInfo("").second.Message(), "unexpected end of JSON input");
}

TEST(EventRecords, ReceiptAndPresence) {
  auto [receipt, receipt_err] = routes::UnmarshalReceipt(
      R"({"Chat":"c@s","Sender":"s@s","IsFromMe":true,"MessageIDs":["A","B"],"Timestamp":"t","Type":"read"})");
  EXPECT_FALSE(receipt_err);
  // IsGroup is absent and prints as false; the list prints in brackets with its items separated by
  // spaces.
  EXPECT_EQ(Text(receipt), "{c@s s@s true false  [A B] t read}");
  EXPECT_EQ(routes::UnmarshalReceipt(R"({"MessageIDs":"A"})").second.Message(),
            "json: cannot unmarshal string into field Receipt.MessageIDs of type []string");

  auto [presence, presence_err] =
      routes::UnmarshalChatPresence(R"({"Chat":"c@s","IsGroup":true,"State":"composing","Media":""})");
  EXPECT_FALSE(presence_err);
  // The absent Sender leaves the double space after c@s, and the empty Media leaves the space
  // before the closing brace.
  EXPECT_EQ(Text(presence), "{c@s  false true  composing }");
}

}  // namespace
