// Webhook bodies byte for byte as the messaging gateway builds them, for the
// tests, the stand-in's webhook sender and the bench clients:
// - the envelope's JSON as its encoder writes it: a map's keys sorted
//   ({"event":…,"type":…}), a record's fields in their order (the event as
//   given), "<", ">" and "&" as \u003c, \u003e, \u0026;
// - its form format: keys sorted, keys and values percent-encoded, a space
//   as "+", every byte other than A-Z a-z 0-9 - _ . ~ as %XX in upper case;
//   current versions post instanceName, jsonData and userID, those of
//   2024-25 jsonData and token, early ones jsondata alone;
// - its JSON format: the envelope with instanceName and userID, keys sorted;
// - multipart/form-data, sent when it attaches a saved media file: the form's
//   fields as parts, keys sorted, then the file's part.
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>

namespace support {

// The value as the gateway's JSON encoder writes it: compact, members in
// the order they are in (boost::json keeps insertion order), texts escaped
// as described above (also U+2028 and U+2029, and each byte that is not
// UTF-8 as \ufffd).
std::string GatewayJson(const boost::json::value& value);

// The envelope of an event: {"event":<event>,"type":<type>}.
std::string GatewayEnvelope(const boost::json::value& event, std::string_view type);

// A key or value of the form format.
std::string GatewayFormEscape(std::string_view text);

// A form body: the fields, keys sorted (std::map sorts them), joined by "&".
std::string GatewayForm(const std::map<std::string, std::string>& fields);

// The instance name and user ID current gateways post with every event.
inline constexpr std::string_view kInstanceName = "Flota Norte";
inline constexpr std::string_view kUserID = "1";
// The gateway user's token that versions of 2024-25 post.
inline constexpr std::string_view kGatewayUserToken = "d41d8cd98f00b204";

// The body shapes the gateway has posted over its versions.
enum class BodyShape {
  kEarly,      // form: jsondata
  kToken,      // form: jsonData, token
  kCurrent,    // form: instanceName, jsonData, userID
  kJson,       // application/json: the envelope with instanceName and userID
  kMultipart,  // multipart/form-data: instanceName, jsonData, userID and a file
};

struct GatewayPost {
  std::string content_type;  // the Content-Type header's value
  std::string body;
};

// An event posted in the shape. The multipart shape carries a small file
// part (a few bytes of a JPEG) after the fields.
GatewayPost PostShape(BodyShape shape, const boost::json::value& event, std::string_view type);

// The current form (instanceName, jsonData, userID) of an envelope's JSON
// text as given.
std::string CurrentForm(const std::string& envelope_json);

// The boundary of PostShape's multipart bodies: 60 hexadecimal digits, as
// the gateway's multipart writer makes (random there).
inline constexpr std::string_view kMultipartBoundary =
    "5f8e0c2b9a7d4e1f3c6b8a0d2e4f6a8c1b3d5e7f9a0c2e4b6d8f0a1c3e5b";

}  // namespace support
