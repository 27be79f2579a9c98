// Text repairs made before JSON decoding, as the usual decoders make them:
// each byte that is not part of valid UTF-8 becomes U+FFFD, and so does each
// \u escape of a lone surrogate (a high one not followed by a low one, or a
// low one alone). simdjson refuses both, which would lose a whole event to
// one bad byte in, say, a push name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

// The repaired text, or nullopt when the text needs no repair (the usual
// case, found without copying).
std::optional<std::string> RepairUnicode(std::string_view text);

}  // namespace platform::json
