// The gateway's encodings, written out: its JSON encoder escapes what
// boost::json's serializer leaves as it is ("<", ">", "&", U+2028, U+2029),
// so the writer is our own.
#include "support/gateway_form.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <utility>

namespace support {

namespace {

// Bytes in the UTF-8 sequence at the start of text, or 0 when none starts
// there (a stray or overlong byte, a surrogate, a cut sequence).
std::size_t Utf8Length(std::string_view text) {
  // The text must not be empty, since its first byte is read unchecked; WriteString's loop
  // condition sees to that. The cast keeps bytes from 0x80 up positive for the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  // Starting at 0xC2 shuts out 0xC0 and 0xC1, which could only open overlong two-byte forms. That
  // is why the overlong test further down looks at lengths 3 and 4 alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 80 A8 the code goes from 0x2 to 0x80 and then
    // to 0x2028.
    code = code << 6 | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

void WriteString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t length = Utf8Length(text);
    if (length == 0) {
      out.append("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    // The view still points at the original bytes after the prefix is removed, so it stays valid
    // for the append below.
    const std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      out.append(sequence == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029");
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.append(sequence);
    }
  }
  out.push_back('"');
}

void Write(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      out.append(std::to_string(value.get_int64()));
      break;
    case boost::json::kind::uint64:
      out.append(std::to_string(value.get_uint64()));
      break;
    case boost::json::kind::double_:
      // A double's text is left to Boost; it holds digits, signs and the like, nothing that
      // WriteString would have to escape.
      out.append(boost::json::serialize(value));
      break;
    case boost::json::kind::string:
      WriteString(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Write(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      // Members come out in the order they are stored, with no sorting here, so a caller that
      // needs sorted keys has to insert them sorted.
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, member.key());
        out.push_back(':');
        Write(out, member.value());
      }
      out.push_back('}');
      break;
    }
  }
}

// The file part of multipart bodies: a few bytes of a JPEG, with a NUL and a
// CRLF followed by "--" that a reader must not take for a boundary.
constexpr char kFile[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\r\n--\xFF\xD9";

// The multipart writer's layout: each part opened by the boundary line
// (with a CRLF before every one but the first), its headers, a blank line;
// the body closed by the boundary line ending in "--".
void AppendPart(std::string& out, std::string_view headers, std::string_view content) {
  // An empty buffer is what marks the first part, so a body must start out empty and be filled
  // through this function alone until its closing line.
  if (!out.empty()) out.append("\r\n");
  out.append("--").append(kMultipartBoundary).append("\r\n");
  out.append(headers).append("\r\n\r\n").append(content);
}

}  // namespace

std::string GatewayJson(const boost::json::value& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string GatewayEnvelope(const boost::json::value& event, std::string_view type) {
  // The keys are listed in sorted order by hand because Write keeps insertion order. An event of 1
  // with type "Message" gives {"event":1,"type":"Message"}.
  return GatewayJson(boost::json::object{{"event", event}, {"type", type}});
}

std::string GatewayFormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned cast a byte such as 0xC3 could be negative, and the shift below would
    // index outside kHex. UTF-8 is escaped byte by byte, so C3 A9 becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string GatewayForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // A written field leaves at least its "=" in the buffer, so the test for emptiness finds the
    // first field even when its key and value are both empty.
    if (!out.empty()) out.push_back('&');
    out.append(GatewayFormEscape(key)).append("=").append(GatewayFormEscape(value));
  }
  return out;
}

std::string CurrentForm(const std::string& envelope_json) {
  // The envelope is escaped but not parsed, so text that is not valid JSON can be posted through
  // this form too.
  return GatewayForm(
      {{"instanceName", std::string(kInstanceName)}, {"jsonData", envelope_json}, {"userID", std::string(kUserID)}});
}

GatewayPost PostShape(BodyShape shape, const boost::json::value& event, std::string_view type) {
  constexpr const char* kForm = "application/x-www-form-urlencoded";
  const std::string envelope = GatewayEnvelope(event, type);
  switch (shape) {
    case BodyShape::kEarly:
      return {kForm, GatewayForm({{"jsondata", envelope}})};
    case BodyShape::kToken:
      return {kForm, GatewayForm({{"jsonData", envelope}, {"token", std::string(kGatewayUserToken)}})};
    case BodyShape::kCurrent:
      return {kForm, CurrentForm(envelope)};
    case BodyShape::kJson:
      // Here the event is nested directly as JSON instead of travelling as a string in a field.
      // The four keys are written in sorted order because Write will not reorder them.
      return {"application/json", GatewayJson(boost::json::object{{"event", event},
                                                                  {"instanceName", kInstanceName},
                                                                  {"type", type},
                                                                  {"userID", kUserID}})};
    case BodyShape::kMultipart: {
      std::string body;
      // The map supplies the sorted order of the parts. Their values go in raw, since multipart
      // content is not percent-encoded.
      const std::map<std::string, std::string> fields = {
          {"instanceName", std::string(kInstanceName)}, {"jsonData", envelope}, {"userID", std::string(kUserID)}};
      for (const auto& [name, value] : fields) {
        AppendPart(body, "Content-Disposition: form-data; name=\"" + name + "\"", value);
      }
      // The two header lines are joined by a CRLF here, and AppendPart adds the one that ends the
      // last header and the blank line. The explicit size keeps the NUL inside kFile, where a view
      // made from the pointer alone would end, and leaves out the literal's terminator.
      AppendPart(body,
                 "Content-Disposition: form-data; name=\"file\"; filename=\"3EB0C4F1A2B3C4D5E6F7.jpg\"\r\n"
                 "Content-Type: application/octet-stream",
                 std::string_view(kFile, sizeof kFile - 1));
      body.append("\r\n--").append(kMultipartBoundary).append("--\r\n");
      return {"multipart/form-data; boundary=" + std::string(kMultipartBoundary), body};
    }
  }
  // Reached just for a value outside the enumerators; the result then has an empty content type
  // and body.
  return {};
}

}  // namespace support
