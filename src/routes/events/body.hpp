// Where the event's envelope is in a webhook body. The gateway posts it in
// several shapes, told apart by the body's content type:
// - application/json (its JSON format): the body is the envelope, with
//   "instanceName" and "userID" beside "event" and "type";
// - multipart/form-data (when it attaches a saved media file): the
//   envelope is the part named jsonData (or jsondata), as it stands; the
//   file's part is passed over;
// - anything else, no content type included (its form format): a form of
//   any number of fields in any order, the envelope being the value of the
//   field jsonData (its name) or jsondata (the name early gateways used),
//   unescaped. Current gateways post instanceName, jsonData and userID,
//   those of 2024-25 jsonData and token, early ones jsondata alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace routes {

// The envelope's JSON text: a view of the body, or of unescaped, which
// holds the text when it had to be unescaped. The error is the body's own:
// a bad escape, or a multipart body without a boundary or envelope part.
std::pair<std::string_view, platform::Error> EnvelopeText(std::string_view body, std::string_view content_type,
                                                         std::string& unescaped);

}  // namespace routes
