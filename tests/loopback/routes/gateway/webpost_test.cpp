// Text sending through the stand-in gateway: the request record, the IDs,
// the console lines, and transport failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/encode.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/closed_port.hpp"
#include "support/await.hpp"
#include "support/stdout_capture.hpp"
#include "loopback/routes/gateway/gateway_fixture.hpp"

namespace {

using support::GatewayAnswer;
using support::GatewayRequest;
using testing_gateway::kParticipant;
using testing_gateway::kToken;

// Splits captured output for whole-line comparison. A final newline adds no empty entry, and empty
// text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Twelve uppercase hex digits hold 48 bits. The tests use regex_match, which must cover the whole
// string, so a longer ID fails too.
const std::regex kMessageID("[0-9A-F]{12}");
// Timestamp digits, then version 1, then a clock sequence with variant bits.
const std::regex kStanzaID("[0-9A-F]{12}1[0-9A-F]{3}[89AB][0-9A-F]{3}");

class SendMsgTest : public testing_gateway::GatewayTest {};

TEST_F(SendMsgTest, PostsTheTextRecordWithTokenAndContentType) {
  const struct {
    std::string recipient;
    std::string text;
  } cases[] = {
      {"5215512345678@s.whatsapp.net", "Hola"},
      {"", "Hola"},  // an empty recipient still makes a request
      {"5215512345678", "https://www.google.com/maps/search/?api=1&query=18.5,-69.9"},
      {"5215512345678@s.whatsapp.net", "línea 1\nlínea 2 <b>\"ok\"</b>"},
  };
  for (const auto& c : cases) {
    support::StdoutCapture capture;
    // Each pass builds a new client, yet Run drives them all on the fixture's one loop, which
    // keeps the connection open between calls. The connection check further down relies on this.
    Run(Client().SendMsg(c.recipient, c.text));
  }
  const auto requests = gateway.Requests();
  const auto sent = gateway.Sent();
  // Both lists are indexed by case below, so their sizes must match first. An extra request of any
  // kind would also show up here.
  ASSERT_EQ(requests.size(), std::size(cases));
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/chat/send/text");
    EXPECT_EQ(r.query, std::string("token=") + kToken);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // The IDs differ on every run, so their shape is checked first and their actual values then go
    // into the expected body.
    EXPECT_TRUE(std::regex_match(sent[i].id, kMessageID)) << sent[i].id;
    EXPECT_TRUE(std::regex_match(sent[i].stanza_id, kStanzaID)) << sent[i].stanza_id;
    // Keys in their order, compact, texts escaped.
    const std::string expected = "{\"Phone\":" + platform::json::Quoted(cases[i].recipient) +
                                 ",\"Body\":" + platform::json::Quoted(cases[i].text) +
                                 ",\"Id\":\"" + sent[i].id + "\",\"ContextInfo\":{\"StanzaId\":\"" +
                                 sent[i].stanza_id + "\",\"Participant\":\"" + kParticipant + "\"}}";
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(sent[i].recipient, cases[i].recipient);
    EXPECT_EQ(sent[i].body, cases[i].text);
    // All sends travel over one kept-alive connection.
    EXPECT_EQ(r.connection, 1);
  }
  // Spells the escaped ampersand out literally: the expected body above is built with the same
  // Quoted, so it would follow any change in that function's escaping.
  EXPECT_NE(requests[2].body.find(R"(api=1\u0026query=)"), std::string::npos) << requests[2].body;
}

TEST_F(SendMsgTest, PrintsTheURLWithTheTokenMaskedThenIDsThenTheReply) {
  gateway.SetScenario([](const GatewayRequest&) {
    GatewayAnswer a = GatewayAnswer::Json(R"({"code":200,"success":true})");
    // Added in lower case but expected below as X-Trace, which shows that header names are
    // capitalised for printing.
    a.headers.emplace_back("x-trace", "1");
    return std::optional(a);
  });
  support::StdoutCapture capture;
  Run(Client().SendMsg("5215512345678@s.whatsapp.net", "Hola"));
  const std::string output = capture.Stop();
  const auto sent = gateway.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The message ID is expected twice before the stanza ID, the same three lines that the CreateID
  // test expects. The Content-Length of 27 is the size of the JSON body set above.
  const std::vector<std::string> expected = {
      "URL:> " + gateway.URL() + "/chat/send/text?token=***",
      sent[0].id,
      sent[0].id,
      sent[0].stanza_id,
      "response Status: 200 OK",
      "response Headers: map[Content-Length:[27] Content-Type:[application/json; charset=utf-8] X-Trace:[1]]",
      R"(response Body: {"code":200,"success":true})",
  };
  EXPECT_EQ(Lines(output), expected);
  EXPECT_EQ(output.find(kToken), std::string::npos);
}

// A gateway that quotes the request URL back (as sent or percent-encoded)
// in its status line, headers or body: the console shows no token.
TEST_F(SendMsgTest, RepliesEchoingTheURLPrintNoToken) {
  // The slash and plus give this token a percent-encoded form that differs from the plain one; the
  // fixture's hex token reads the same in both. It must be set before Client() copies or reads the
  // config.
  config.token = "tok/en+5f1c0e9a7d3b";
  const std::string encoded = "tok%2Fen%2B5f1c0e9a7d3b";
  gateway.SetScenario([&](const GatewayRequest& r) {
    // The token goes into the status line, a header value, a header name and the body. The body is
    // the target plus 10 bytes: 8 for the opening {"url":" and 2 for the closing quote and brace.
    GatewayAnswer a = GatewayAnswer::Raw(
        "HTTP/1.1 200 OK " + r.target + "\r\nX-Request-Url: " + r.target + "\r\nX-" +
        config.token + ": " + encoded + "\r\nContent-Length: " + std::to_string(r.target.size() + 10) +
        "\r\nConnection: close\r\n\r\n{\"url\":\"" + r.target + "\"}");
    return std::optional(a);
  });
  support::StdoutCapture capture;
  Run(Client().SendMsg("5215512345678@s.whatsapp.net", "Hola"));
  const std::string output = capture.Stop();
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_NE(output.find("response Body: {\"url\":\"/chat/send/text?token=***\"}"), std::string::npos) << output;
  EXPECT_NE(output.find("X-Request-Url:[/chat/send/text?token=***]"), std::string::npos) << output;
  EXPECT_NE(output.find("X-***:[***]"), std::string::npos) << output;
  EXPECT_NE(output.find("response Status: 200 OK /chat/send/text?token=***"), std::string::npos) << output;
  EXPECT_EQ(output.find("tok/en"), std::string::npos) << output;
  EXPECT_EQ(output.find(encoded), std::string::npos) << output;
  // This tail is common to the plain and the encoded token, so it also catches a mask that covers
  // just the first part.
  EXPECT_EQ(output.find("5f1c0e9a7d3b"), std::string::npos) << output;
}

// Long bodies are printed cut, with their size; a character is never split.
TEST(ShownBody, LongBodiesAreCutWithTheirSize) {
  // The two-byte character takes bytes 4096 and 4097, so a cut at 4096 would split it and the text
  // must end at 4095. The total is 4095 + 2 + 100 = 4197 bytes.
  const std::string long_body = std::string(4095, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // With cut_off set, the body had already been shortened, so its full size is unknown and the
  // note says "more than" even for 10 bytes. Otherwise 4096 bytes are shown whole and 4097 are the
  // first to be cut.
  const struct {
    std::string body;
    bool cut_off;
    std::string shown;
  } cases[] = {
      {"{}", false, "{}"},
      {std::string(4096, 'a'), false, std::string(4096, 'a')},
      {std::string(4097, 'a'), false, std::string(4096, 'a') + "... [4097 bytes, first 4096 shown]"},
      {long_body, false, std::string(4095, 'a') + "... [4197 bytes, first 4095 shown]"},
      {std::string(10, 'a'), true, std::string(10, 'a') + "... [more than 10 bytes, first 10 shown]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::ShownBody(c.body, c.body.size(), c.cut_off), c.shown) << c.body.size();
  }
}

TEST_F(SendMsgTest, IDsComeFromTimeBasedUUIDs) {
  // 100-nanosecond intervals between 15 October 1582 and 1 January 1970.
  constexpr std::uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Dividing nanoseconds by 100 gives the UUID clock's unit, and the offset moves the start from
  // 1970 to 1582. The reading is taken before any ID is made, so each stamp should lie at or after
  // it.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
      kGregorianOffset;
  for (int i = 0; i < 50; ++i) {
    support::StdoutCapture capture;
    const auto [message_id, stanza_id] = routes::CreateID();
    EXPECT_EQ(Lines(capture.Stop()), (std::vector<std::string>{message_id, message_id, stanza_id}));
    ASSERT_TRUE(std::regex_match(message_id, kMessageID)) << message_id;
    ASSERT_TRUE(std::regex_match(stanza_id, kStanzaID)) << stanza_id;
    // The message ID is the low 48 bits of the clock, low 32 bits first.
    const std::uint64_t low = std::stoull(message_id.substr(0, 8), nullptr, 16);
    const std::uint64_t mid = std::stoull(message_id.substr(8, 4), nullptr, 16);
    // Puts the halves back in clock order: an ID of 89ABCDEF0123 has low 89ABCDEF and mid 0123,
    // giving 012389ABCDEF.
    const std::uint64_t stamped = (mid << 32) | low;
    const std::uint64_t expected = ticks & 0xFFFFFFFFFFFFULL;
    const std::uint64_t minute = 600000000ULL;
    // Masking the difference to 48 bits keeps it right when the clock's low bits wrap: from
    // FFFFFFFFFFFF to 000000000004 counts as 5. A stamp before the reading becomes a huge number
    // and fails. The limit is 600,000,000 ticks of 100 ns, or 60 seconds.
    EXPECT_LT((stamped - expected) & 0xFFFFFFFFFFFFULL, minute) << message_id;
  }
}

//---------------------------------------------------------------------------
// Transport failures

class TransportFailureTest : public testing_gateway::GatewayTest {};

TEST_F(TransportFailureTest, AbandonsTheCallWithTheTokenMasked) {
  enum class Call { kSend, kAvatar, kContacts };
  // The hop parameter is absent from the expected failure text, which therefore has to name the
  // URL first requested and not the redirect target.
  const std::string loop_target = std::string("/chat/send/text?token=") + kToken + "&hop=1";
  const struct {
    const char* name;
    Call call;
    std::optional<GatewayAnswer> answer;
    std::string cause;  // expected cause; "" = any
    size_t requests;
  } cases[] = {
      {"redirect loop", Call::kSend, GatewayAnswer::Redirect(loop_target), "stopped after 10 redirects", 10},
      {"avatar redirect loop", Call::kAvatar, GatewayAnswer::Redirect("/user/avatar"),
       "stopped after 10 redirects", 10},
      {"dropped", Call::kContacts, GatewayAnswer::Drop(), "", 1},
  };
  for (const auto& c : cases) {
    // A new gateway for each case keeps its request count separate. The config has to point at it
    // before Client() is called.
    support::FakeGateway g;
    config.url = g.URL();
    g.SetScenario([&c](const GatewayRequest&) { return c.answer; });
    const char* path = c.call == Call::kSend ? "/chat/send/text"
                       : c.call == Call::kAvatar ? "/user/avatar" : "/user/contacts";
    const std::string prefix = std::string(c.call == Call::kSend ? "Post" : "Get") + " \"" + g.URL() +
                               path + "?token=***\": ";
    support::StdoutCapture capture;
    // Left without a value unless the catch runs, so a call that raises nothing is told apart from
    // a failure with empty text.
    std::optional<std::string> text;
    bool traced = false;
    try {
      switch (c.call) {
        case Call::kSend: Run(Client().SendMsg("5215512345678@s.whatsapp.net", "Hola")); break;
        case Call::kAvatar: Run(Client().GetAvatar("5215512345678@s.whatsapp.net")); break;
        case Call::kContacts: Run(Client().GetContactos("5215512345678@s.whatsapp.net")); break;
      }
    } catch (const routes::TransportFailure& failure) {
      text = failure.what();
      // It is the kind the HTTP server catches, with the trace of the raise.
      const platform::Panic& panic = failure;
      traced = !panic.Trace().empty();
    }
    const std::string output = capture.Stop();
    ASSERT_TRUE(text.has_value()) << c.name << ": no failure raised";
    // Redirect loops must match the whole text. The dropped connection has no fixed cause, so it
    // is held just to the prefix check that follows.
    if (!c.cause.empty()) {
      EXPECT_EQ(*text, prefix + c.cause) << c.name;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    EXPECT_EQ(text->rfind(prefix, 0), 0u) << *text;
    EXPECT_EQ(text->find(kToken), std::string::npos) << *text;
    EXPECT_TRUE(traced) << c.name;
    // Ten means the first request plus nine followed redirects, the tenth reply ending the call.
    // One for the dropped case shows that it was not retried.
    EXPECT_EQ(g.Requests().size(), c.requests) << c.name;
    // Nothing of the reply part of the pattern is printed.
    EXPECT_EQ(output.find("response Status:"), std::string::npos) << c.name;
    EXPECT_EQ(output.find(kToken), std::string::npos) << c.name;
  }
}

TEST_F(TransportFailureTest, GatewayDown) {
  const support::ClosedPort closed;
  const std::string down = closed.URL();
  config.url = down;
  support::StdoutCapture capture;
  // Stays empty if nothing is raised, and the prefix check at the end then fails, so no separate
  // check is needed.
  std::string text;
  try {
    Run(Client().SendMsg("5215512345678@s.whatsapp.net", "Hola"));
  } catch (const routes::TransportFailure& failure) {
    text = failure.what();
  }
  capture.Stop();
  // Just the prefix is compared, as the rest is the connection error's own wording.
  EXPECT_EQ(text.rfind("Post \"" + down + "/chat/send/text?token=***\": ", 0), 0u) << text;
}

}  // namespace

TEST_F(TransportFailureTest, TextIsNeverSentTwice) {
  // The second text reaches the gateway on the kept-alive connection, which
  // then closes without a reply: the gateway may have sent it already, so
  // it must not be sent again on a fresh connection.
  int sends = 0;
  Answer([&sends](const GatewayRequest& r) -> std::optional<GatewayAnswer> {
    // The path is tested first, so sends counts texts alone. Only the second is dropped: a resend
    // would be the third, get the normal answer and hide the failure, leaving text empty.
    if (r.path == "/chat/send/text" && ++sends == 2) return GatewayAnswer::Drop();
    return std::nullopt;
  });
  support::StdoutCapture capture;
  // This call has to finish normally, as it opens the connection that the second text reuses.
  Run(Client().SendMsg("5215512345678@s.whatsapp.net", "uno"));
  std::string text;
  try {
    Run(Client().SendMsg("5215512345678@s.whatsapp.net", "dos"));
  } catch (const routes::TransportFailure& failure) {
    text = failure.what();
  }
  capture.Stop();
  const auto requests = gateway.Requests("/chat/send/text");
  ASSERT_EQ(requests.size(), 2u) << "the dropped text was sent again";
  // Proves that the connection really was reused; on a fresh one, the resend case would not have
  // been exercised.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(text.find("Empty reply from server"), std::string::npos) << text;
}
