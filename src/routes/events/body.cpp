// Finding the envelope in each shape of webhook body: a table of the
// content types that are not forms, and the form reading for the rest.
#include "routes/events/body.hpp"

#include <boost/beast/core/string.hpp>


#include "routes/events/formbody.hpp"
#include "routes/events/multipart.hpp"

namespace routes {

namespace {

using Found = std::pair<std::string_view, platform::Error>;

// The gateway's field name first; early gateways wrote it in lower case.
constexpr std::string_view kEnvelopeNames[] = {"jsonData", "jsondata"};

Found FromJson(std::string_view body, std::string_view, std::string&) { return {body, platform::Error()}; }

Found FromMultipart(std::string_view body, std::string_view content_type, std::string&) {
  const auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return {{}, platform::Error("multipart body without a boundary")};
  const auto part = MultipartField(body, *boundary, kEnvelopeNames);
  if (!part) return {{}, platform::Error("multipart body without a jsonData part")};
  return {*part, platform::Error()};
}

// The field's value, or the whole body when there is no such field (the
// early gateway's body, read as it always was). Every "jsondata=" is
// removed before unescaping, from the value as from the whole body: early
// gateways' bodies that hold the text unescaped rely on it. An escaped
// value never holds it (its "=" is %3D).
Found FromForm(std::string_view body, std::string_view, std::string& unescaped) {
  const std::string_view value = FormField(body, kEnvelopeNames).value_or(body);
  // Stripped into a copy only when there is something to strip.
  platform::Error error = value.find("jsondata=") == std::string_view::npos
                              ? QueryUnescape(value, unescaped)
                              : QueryUnescape(StripJsondata(value), unescaped);
  if (error) return {{}, std::move(error)};
  return {unescaped, platform::Error()};
}

struct Shape {
  std::string_view media_type;  // compared without parameters, in any case
  Found (*read)(std::string_view body, std::string_view content_type, std::string& unescaped);
};

// Every other content type, and none, is read as a form.
constexpr Shape kShapes[] = {
    {.media_type = "application/json", .read = FromJson},
    {.media_type = "multipart/form-data", .read = FromMultipart},
};

std::string_view MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type;
}

}  // namespace

std::pair<std::string_view, platform::Error> EnvelopeText(std::string_view body, std::string_view content_type,
                                                         std::string& unescaped) {
  const std::string_view media_type = MediaType(content_type);
  for (const Shape& shape : kShapes) {
    if (boost::beast::iequals(media_type, shape.media_type)) return shape.read(body, content_type, unescaped);
  }
  return FromForm(body, content_type, unescaped);
}

}  // namespace routes
