// Content types: by file extension, and sniffed from the first bytes of a
// body with the standard MIME-sniffing signatures.
#pragma once

#include <string>
#include <string_view>

namespace platform::mime {

// The content type for a file extension (".png"), text types with
// "; charset=utf-8"; empty when the extension is not known.
std::string ByExtension(std::string_view extension);

// The content type of a body judged from at most its first 512 bytes:
// HTML-looking text is "text/html; charset=utf-8", other text
// "text/plain; charset=utf-8", known binary signatures their type, anything
// else "application/octet-stream".
std::string Sniff(std::string_view data);

}  // namespace platform::mime
