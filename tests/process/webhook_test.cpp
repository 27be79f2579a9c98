// The webhook through the real binary: what each kind of body prints and
// answers, unreadable and oversized bodies, colours, and authentication.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routes/handlers/webhook_auth.hpp"
#include "support/http.hpp"
#include "support/service.hpp"

namespace webhook_test {

using support::Fetch;
using support::FormEncode;

// The fixture tests post bodies to a service without authentication and take the output after each
// request with NewOutput. That call consumes what it returns, so output left unread would be
// counted against the next request. The colour test starts a service for each environment, since
// the choice depends on how the process is launched. The last test turns on both the secret and
// the signature, and finally searches all output for the credentials.
const std::string kUnauthenticatedWarning =
    "webhook: WEBHOOK_HMAC_KEY and WEBHOOK_SECRET are not set; /webhook accepts unauthenticated events\n";

class Webhook : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.Start()) << service.Stderr(); }
  // What the service printed since the last call.
  std::string NewOutput() { return service.NewStdout(); }
  // About bodies and their lines: authentication waived.
  support::Service service{{.env = support::NoWebhookAuth()}};
};

TEST_F(Webhook, BodiesAndWhatTheyPrint) {
  // Besides checking the warning, this call uses up the startup output, so that the first case
  // begins with nothing pending.
  EXPECT_NE(NewOutput().find(kUnauthenticatedWarning), std::string::npos);
  const std::string receipt = FormEncode(R"({"type":"ReadReceipt","event":{}})");
  const struct {
    const char* name;
    // Bodies written without FormEncode test the decoding itself. A literal plus becomes a space,
    // so "a+b" prints as "a b". Every "jsondata=" is cut out, not just the leading one, so
    // "Messjsondata=age" turns into the type "Message".
    std::string body;
    // For a message this is the event as received, then an error if there is one, then the text on
    // its own line. An absent event gives an error and an empty text line; a null event gives only
    // the empty line. A field of the wrong type is reported, but the text "hola" still follows.
    std::string printed;
    // A message goes on into the pipeline, whose own lines and reply are
    // not looked at here: only the beginning of the output is.
    bool message = false;
  } cases[] = {
      {"empty body", "", "unexpected end of JSON input\n"},
      {"read receipt", "jsondata=" + FormEncode(R"({"type":"ReadReceipt","event":{}})"), ""},
      {"chat presence", "jsondata=" + FormEncode(R"({"type":"ChatPresence","event":{"Chat":"1@s","State":"x"}})"), ""},
      {"chat presence of the wrong kind", "jsondata=" + FormEncode(R"({"type":"ChatPresence","event":{"State":1}})"),
       "json: cannot unmarshal number into field ChatPresence.State of type string\n"},
      {"receipt of the wrong kind", "jsondata=" + FormEncode(R"({"type":"ReadReceipt","event":[]})"),
       "json: cannot unmarshal array into value of type Receipt\n"},
      {"other types are ignored", "jsondata=" + FormEncode(R"({"type":"message","event":{}})"), ""},
      {"no type", "jsondata=" + FormEncode(R"({"event":{"Info":{}}})"), ""},
      {"malformed escape", "jsondata=%7B%zz%7D", "invalid URL escape \"%zz\"\n"},
      {"escape cut short", "jsondata=%7B%2", "invalid URL escape \"%2\"\n"},
      // The gateway's other fields beside the envelope do not disturb it.
      {"second form field", "jsondata=" + receipt + "&other=1", ""},
      {"envelope of the wrong kind", "jsondata=" + FormEncode(R"({"type":1,"state":"s"})"),
       "json: cannot unmarshal number into field dt.type of type string\n"},
      {"literal plus", R"(jsondata={"type":"Message","event":{"Message":{"conversation":"a+b"}}})",
       "Event Message -> {\"Message\":{\"conversation\":\"a b\"}}\na b\n", true},
      {"every jsondata= removed", R"(jsondata={"type":"Messjsondata=age"})",
       "Event Message -> \nunexpected end of JSON input\n\n", true},
      {"message without event", "jsondata=" + FormEncode(R"({"type":"Message"})"),
       "Event Message -> \nunexpected end of JSON input\n\n", true},
      {"message with null event", "jsondata=" + FormEncode(R"({"type":"Message","event":null})"),
       "Event Message -> null\n\n", true},
      {"message with a type error",
       "jsondata=" + FormEncode(R"({"type":"Message","event":{"Info":{"Timestamp":5},"Message":{"conversation":"hola"}}})"),
       "Event Message -> {\"Info\":{\"Timestamp\":5},\"Message\":{\"conversation\":\"hola\"}}\n"
       "json: cannot unmarshal number into field Info.Timestamp of type string\nhola\n",
       true},
      {"texts written unchanged",
       "jsondata=" + FormEncode("{\"type\":\"Message\",\"event\":{\"Message\":{\"conversation\":\"100%d %s\\n\"}}}\n"),
       "Event Message -> {\"Message\":{\"conversation\":\"100%d %s\\n\"}}\n100%d %s\n", true},
  };
  for (const auto& c : cases) {
    const support::Reply reply = Fetch("POST", "/webhook", c.body);
    const std::string printed = NewOutput();
    if (c.message) {
      // Only as many characters as expected are compared. Shorter output simply fails the
      // comparison, since substr from 0 never throws.
      EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << c.name;
    } else {
      // Bodies that can't be decoded also get 200 and an empty reply; the error appears only in
      // the output.
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(reply.body, "") << c.name;
      EXPECT_EQ(printed, c.printed) << c.name;
    }
  }

  // %7B is a lone opening brace and so incomplete JSON. The silence shows that a GET does not
  // parse its query as an event.
  const support::Reply get = Fetch("GET", "/webhook?jsondata=%7B");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(NewOutput(), "");
}

TEST_F(Webhook, UnreadableAndOversizedBodies) {
  // Drops the startup output, so that the exact comparisons below see only the lines of their own
  // request.
  NewOutput();
  // The head promises 100 bytes but only the 9 of "jsondata=" follow, so reading the body ends too
  // early.
  const std::string cut = support::RawExchange(
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\njsondata=", std::chrono::seconds(10), true);
  EXPECT_EQ(cut.rfind("HTTP/1.1 400 ", 0), 0u) << cut;
  EXPECT_NE(cut.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << cut;
  // The blank line in the searched text ties the message to the start of the body.
  EXPECT_NE(cut.find("\r\n\r\ncan't read body\n"), std::string::npos) << cut;
  EXPECT_EQ(NewOutput(), "Error reading body: unexpected EOF\n");

  // Refused on its header alone: the body is never sent.
  const std::string big = support::RawExchange(
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 33554433\r\n\r\n");
  // 33554433 is 32 MiB (32 * 1048576 = 33554432) plus one byte.
  EXPECT_EQ(big.rfind("HTTP/1.1 413 ", 0), 0u) << big;
  // Unlike the body cut short, an oversized one leaves no line in the output.
  EXPECT_EQ(NewOutput(), "");
}

//---------------------------------------------------------------------------

TEST(WebhookColours, DecidedByEnvironmentAndTerminal) {
  const std::string envelope = R"({"type":"Message","event":{"Message":{"conversation":"hola"}}})";
  const std::string plain = "Event Message -> {\"Message\":{\"conversation\":\"hola\"}}\nhola\n";
  // Code 31 is red, 33 is yellow and 0 resets. Each newline lies inside its coloured stretch,
  // before the reset.
  const std::string coloured =
      "\x1b[31mEvent Message -> {\"Message\":{\"conversation\":\"hola\"}}\n\x1b[0m\x1b[33mhola\n\x1b[0m";
  const struct {
    const char* name;
    // NO_COLOR counts by being present: even an empty value turns the colours off on a terminal.
    std::map<std::string, std::optional<std::string>> env;
    bool terminal;
    bool colours;
  } cases[] = {
      {"terminal", {{"TERM", "xterm"}}, true, true},
      {"NO_COLOR empty", {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true, false},
      {"TERM dumb", {{"TERM", "dumb"}}, true, false},
      {"not a terminal", {{"TERM", "xterm"}}, false, false},
  };
  for (const auto& c : cases) {
    support::ServiceOptions options;
    options.env = c.env;
    options.stdout_on_terminal = c.terminal;
    support::Service service(options);
    ASSERT_TRUE(service.Start()) << c.name << service.Stderr();
    support::PostEvent(envelope);
    const std::string expected = c.colours ? coloured : plain;
    EXPECT_TRUE(service.WaitForStdout(expected)) << c.name << ": " << service.Stdout();
    // Looks at the whole output, startup lines included, for a single escape byte.
    if (!c.colours) {
      EXPECT_EQ(service.Stdout().find('\x1b'), std::string::npos) << c.name;
    }
  }
}

//---------------------------------------------------------------------------

TEST(WebhookAuthentication, SecretAndSignatureTogether) {
  const std::string key = "hmac-key-4f1d";
  const std::string secret = "secret-9a7c";
  support::ServiceOptions options;
  // Both values are set here rather than left to the defaults, so that the test can sign bodies,
  // build targets and later search the output for them.
  options.env = {{"WEBHOOK_HMAC_KEY", key}, {"WEBHOOK_SECRET", secret}};
  support::Service service(options);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  std::size_t seen = 0;
  // Stdout returns everything printed so far, so the new part begins at the length seen last time.
  // The min keeps the start within the string, because substr throws when it lies past the end.
  auto fresh = [&] {
    const std::string all = service.Stdout();
    std::string out = all.substr(std::min(seen, all.size()));
    seen = all.size();
    return out;
  };
  // This also moves past the startup output before the first case.
  EXPECT_EQ(fresh().find("WEBHOOK_HMAC_KEY and WEBHOOK_SECRET are not set"), std::string::npos);

  // A State of the wrong type makes an accepted body print exactly one known line without going
  // through the message pipeline. Acceptance is therefore visible in the output and not only in
  // the status.
  const std::string body = "jsondata=" + FormEncode(R"({"type":"ChatPresence","event":{"State":1}})");
  const std::string signature = routes::SignBody(key, body);
  const std::string accepted = "json: cannot unmarshal number into field ChatPresence.State of type string\n";
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    long status;
    std::string reason;  // "" when accepted
  } cases[] = {
      {"both pass", "/webhook?secret=" + secret, {"X-Hmac-Signature: " + signature}, 200, ""},
      {"secret missing", "/webhook", {"X-Hmac-Signature: " + signature}, 401, "missing secret"},
      {"secret wrong", "/webhook?secret=guess", {"X-Hmac-Signature: " + signature}, 401, "wrong secret"},
      {"signature missing", "/webhook?secret=" + secret, {}, 401, "missing signature"},
      {"signature wrong", "/webhook?secret=" + secret, {"X-Hmac-Signature: " + routes::SignBody("guess", body)}, 401,
       "wrong signature"},
  };
  for (const auto& c : cases) {
    // Refusals print one line a second per client address.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const support::Reply reply = Fetch("POST", c.target, body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // A refused client learns nothing beyond the status; the reason is printed by the service.
    EXPECT_EQ(reply.body, "") << c.name;
    const std::string printed = fresh();
    if (c.reason.empty()) {
      EXPECT_EQ(printed, accepted) << c.name;
    } else {
      EXPECT_EQ(printed.rfind("webhook: rejected request from 127.0.0.1:", 0), 0u) << c.name << ": " << printed;
      // The 3 stands for the colon, the space and the newline around the reason. For "wrong
      // secret", 12 characters long, the last 15 are compared.
      EXPECT_EQ(printed.substr(printed.size() - c.reason.size() - 3), ": " + c.reason + "\n") << c.name;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.name;
    }
  }
  // Sent without secret or signature: a GET needs neither, even with both checks on.
  const support::Reply get = Fetch("GET", "/webhook");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "");

  // The secret travelled in the request target and the signature in a header, so printing either
  // part of a request, in a refusal for instance, would show up here.
  const std::string everything = service.Stdout() + service.Stderr();
  for (const std::string& hidden : {key, secret, signature}) {
    EXPECT_EQ(everything.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace webhook_test
