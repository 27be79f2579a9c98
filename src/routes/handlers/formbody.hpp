// Turning the gateway's form-encoded webhook body back into JSON text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace routes {

// The body with every "jsondata=" removed, wherever it occurs.
std::string StripJsondata(std::string_view body);

// Unescapes a query component: "+" is a space, %XX the byte XX. A percent
// sign without two hexadecimal digits after it is the error
// invalid URL escape "%zz" (the sign and at most two characters after it).
std::pair<std::string, platform::Error> QueryUnescape(std::string_view text);

}  // namespace routes
