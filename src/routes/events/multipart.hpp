// Multipart webhook bodies (multipart/form-data): the gateway posts one when
// it attaches a saved media file, with its form fields as parts beside the
// file's.
#pragma once

#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace routes {

// The value of a parameter of a header value such as a content type
// ("multipart/form-data; boundary=xyz" has boundary xyz), unquoted; nullopt
// when the parameter is absent. Names compare case-insensitively.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

// The content of the first part whose Content-Disposition names it one of
// names, as it stands in the body; nullopt when there is none or the body
// is not multipart with this boundary. Parts are delimited as RFC 2046
// says: "--boundary" at the start of the body or after a CRLF, the last one
// followed by "--". Every other part (a file) is passed over, never copied.
std::optional<std::string_view> MultipartField(std::string_view body, std::string_view boundary,
                                               std::span<const std::string_view> names);

}  // namespace routes
