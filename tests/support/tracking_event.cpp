// The forwarded event's JSON, in the tracking server's field order.
#include "support/tracking_event.hpp"

#include <charconv>

#include "support/message_event.hpp"

namespace support {

namespace {

// Numbers as its mapper writes doubles: 43.2, 12.0, 0.0.
std::string Number(double value) {
  char buffer[32];
  // Without a format or precision, to_chars writes the shortest digits that read back as the same
  // double, at most 24 characters. It adds no terminating null, so the string is built from the
  // buffer's start to the returned end.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // A whole number comes out bare, as "12", and gets ".0" here. A text that already has a point or
  // an exponent, such as "43.2" or "1e+30", is left as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string TrackingEventJson::Json() const {
  // The event and the device both refer to the position by this ID, so it must match the 5555
  // written in the position object below. Without a position both carry 0.
  const std::string position_id = position ? "5555" : "0";
  std::string attributes;
  if (alarm) attributes += "\"alarm\":" + JsonString(*alarm);
  // The comma depends on what is already there: after an alarm the text goes on with
  // ,"speed":27.0, while a speed alone starts the list without a comma.
  if (speed) attributes += std::string(attributes.empty() ? "" : ",") + "\"speed\":" + Number(*speed);
  if (speed_limit) attributes += std::string(attributes.empty() ? "" : ",") + "\"speedLimit\":" + Number(*speed_limit);
  const std::string device = std::to_string(device_id);
  // JsonString's result goes in without quotes around it here, so the quotes come from that
  // function.
  std::string json = "{\"event\":{\"id\":" + std::to_string(id) + ",\"attributes\":{" + attributes +
                     "},\"deviceId\":" + device + ",\"type\":" + JsonString(type) +
                     ",\"eventTime\":" + JsonString(event_time) + ",\"positionId\":" + position_id +
                     ",\"geofenceId\":" + (geofence ? std::to_string(geofence_id) : "0") + ",\"maintenanceId\":0}";
  if (position) {
    json += ",\"position\":{\"id\":5555,\"attributes\":{\"ignition\":true},\"deviceId\":" + device +
            ",\"protocol\":\"gt06\",\"serverTime\":\"2026-12-15T14:03:11.000+00:00\","
            "\"deviceTime\":\"2026-12-15T14:03:10.000+00:00\",\"fixTime\":\"2026-12-15T14:03:10.000+00:00\","
            "\"outdated\":false,\"valid\":true,\"latitude\":" +
            Number(latitude) + ",\"longitude\":" + Number(longitude) + ",\"altitude\":12.0,\"speed\":" +
            Number(position_speed) +
            ",\"course\":90.0,\"address\":null,\"accuracy\":0.0,\"network\":null,\"geofenceIds\":null}";
  }
  // The device's number ends its uniqueId, so tests with different devices get different ones.
  json += ",\"device\":{\"id\":" + device + ",\"attributes\":{},\"groupId\":0,\"calendarId\":0,\"name\":" +
          JsonString(device_name) + ",\"uniqueId\":\"8648930300000" + device +
          "\",\"status\":\"online\",\"lastUpdate\":\"2026-12-15T14:03:11.000+00:00\",\"positionId\":" + position_id +
          ",\"phone\":null,\"model\":null,\"contact\":null,\"category\":null,\"disabled\":false,"
          "\"expirationTime\":null}";
  if (geofence) {
    json += ",\"geofence\":{\"id\":" + std::to_string(geofence_id) +
            ",\"attributes\":{},\"calendarId\":0,\"name\":" + JsonString(*geofence) +
            ",\"description\":null,\"area\":\"CIRCLE (18.4861 -69.9312, 300)\"}";
  }
  // This brace closes the outermost object, which stays open while the optional parts are
  // appended.
  return json + "}";
}

std::string TrackingSecretHeader(const std::string& secret) { return "X-Velomar-Secret: " + secret; }

}  // namespace support
