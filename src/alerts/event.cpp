// Decoding the tracking server's forwarded events with simdjson.
#include "alerts/event.hpp"

// At -O2, GCC 12 takes the seconds date::from_stream reads into a local
// (filled by its reader before use) for maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop
#include <simdjson.h>

#include <sstream>

namespace alerts {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

platform::Error Shape(std::string why) { return platform::Error("tracking event: " + std::move(why)); }

// The member of an optional object, when it is there with that type.
std::optional<object> Object(const object& parent, std::string_view key) {
  object value;
  // A missing key and a value of another type both surface as an error from this one get, so null
  // and an array also give none.
  if (parent[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// A JSON integer converts to a double here, so a speed of 40 reads as 40.0; a quoted "40" is a
// text and gives none.
std::optional<double> Number(const object& parent, std::string_view key) {
  double value = 0;
  if (parent[key].get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// Absent, null and non-text members all become the empty string, so a caller cannot tell them from
// a text sent empty.
std::string Text(const object& parent, std::string_view key) {
  std::string_view value;
  if (parent[key].get(value) != simdjson::SUCCESS) return {};
  return std::string(value);
}

}  // namespace

// GCC 12 warns that date::parse may read its seconds field uninitialised:
// it is only read once the field parsed, which the stream's state says.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseEventTime(std::string_view text) {
  // %Ez reads the offset with its colon and shifts the result to UTC: 10:03:11.000-04:00 becomes
  // 14:03:11 UTC. The second form matches a literal Z.
  static constexpr const char* kForms[] = {"%FT%T%Ez", "%FT%TZ"};
  for (const char* form : kForms) {
    // Each form gets a fresh stream, since a failed parse has already consumed characters and left
    // the fail bit set.
    std::istringstream in{std::string(text)};
    std::chrono::sys_time<std::chrono::milliseconds> time{};
    in >> date::parse(form, time);
    // The peek refuses text left over after the time. The fail test must come first, because peek
    // also answers eof on a failed stream.
    if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return time;
  }
  return std::nullopt;
}
#pragma GCC diagnostic pop

platform::Result<TrackingEvent> DecodeTrackingEvent(std::string_view body) {
  // One parser per thread: its buffers are kept for the next body.
  thread_local simdjson::dom::parser parser;
  // Elements and the string views taken from them point into the parser's buffers, which the next
  // parse on this thread overwrites; whatever is returned must be copied into out.
  element root;
  if (auto error = parser.parse(body.data(), body.size()).get(root)) {
    return Shape(std::string("not JSON: ") + simdjson::error_message(error));
  }
  object top;
  if (root.get(top) != simdjson::SUCCESS) return Shape("not a JSON object");
  const auto event = Object(top, "event");
  if (!event) return Shape("no event object");

  TrackingEvent out;
  std::string_view type;
  std::string_view time;
  // The id must fit a signed 64-bit integer: 7.0, "7" and larger numbers are refused.
  if ((*event)["id"].get(out.id) != simdjson::SUCCESS) return Shape("event.id is not an integer");
  if ((*event)["type"].get(type) != simdjson::SUCCESS || type.empty()) return Shape("event.type is not a text");
  if ((*event)["deviceId"].get(out.device_id) != simdjson::SUCCESS) return Shape("event.deviceId is not an integer");
  if ((*event)["eventTime"].get(time) != simdjson::SUCCESS) return Shape("event.eventTime is not a text");
  const auto parsed = ParseEventTime(time);
  if (!parsed) return Shape("event.eventTime is not a time such as 2026-12-15T14:03:11.000+00:00");
  out.type = std::string(type);
  out.event_time = std::string(time);
  out.time = *parsed;

  if (const auto attributes = Object(*event, "attributes")) {
    out.alarm = Text(*attributes, "alarm");
    out.speed_knots = Number(*attributes, "speed");
  }
  if (const auto position = Object(top, "position")) {
    out.latitude = Number(*position, "latitude");
    out.longitude = Number(*position, "longitude");
    // The test is for presence, not value: a speed of 0 in the attributes is kept, and the
    // position's speed does not replace it.
    if (!out.speed_knots) out.speed_knots = Number(*position, "speed");
  }
  if (const auto device = Object(top, "device")) out.device_name = Text(*device, "name");
  if (const auto geofence = Object(top, "geofence")) out.geofence_name = Text(*geofence, "name");
  return out;
}

}  // namespace alerts
