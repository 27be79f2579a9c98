// Form-encoded webhook bodies (application/x-www-form-urlencoded): finding
// a field and turning its value back into text.
#pragma once

#include <span>
#include <optional>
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
// The same into out, whose capacity is used again (out is left empty on an
// error).
platform::Error QueryUnescape(std::string_view text, std::string& out);

// The raw (still escaped) value of the first field of the form whose
// unescaped name is one of names, fields being separated by "&" and a name
// ending at the first "=" (a field without "=" has an empty value); nullopt
// when no field has one of the names. Other fields are not unescaped, so
// a bad escape in them does not matter.
std::optional<std::string_view> FormField(std::string_view form, std::span<const std::string_view> names);

}  // namespace routes
