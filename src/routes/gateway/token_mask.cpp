// The forms of the gateway token, and masking them.
#include "routes/gateway/token_mask.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <string_view>

namespace routes {

namespace {

// How a JSON encoder may write the token: "/" as "\/" or not; "<", ">" and
// "&" as \u escapes or not; characters beyond ASCII as \u escapes (UTF-16,
// surrogate pairs beyond the first plane) or not; hex digits in either case.
struct JsonStyle {
  bool slash;
  bool html;
  bool ascii;
  bool upper;
};

void AppendUnit(std::string& out, unsigned unit, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
}

std::string JsonEscaped(std::string_view text, JsonStyle style) {
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t at = 0; at < size;) {
    const char c = text[static_cast<std::size_t>(at)];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      utf8proc_int32_t code = 0;
      const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &code);
      // Invalid UTF-8 gives n <= 0; that one byte is then copied unchanged and passed over, so the
      // loop still advances.
      if (n > 0 && style.ascii) {
        if (code >= 0x10000) {
          // Surrogate pair: U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give d83d and
          // its low ten, 0x200, give de00.
          AppendUnit(out, 0xd800 + ((static_cast<unsigned>(code) - 0x10000) >> 10), style.upper);
          AppendUnit(out, 0xdc00 + ((static_cast<unsigned>(code) - 0x10000) & 0x3ff), style.upper);
        } else {
          AppendUnit(out, static_cast<unsigned>(code), style.upper);
        }
      } else {
        out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n > 0 ? n : 1)));
      }
      at += n > 0 ? n : 1;
      continue;
    }
    if (c == '"' || c == '\\' || (style.slash && c == '/')) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || (style.html && (c == '<' || c == '>' || c == '&'))) {
      AppendUnit(out, byte, style.upper);
    } else {
      out += c;
    }
    ++at;
  }
  return out;
}

}  // namespace

TokenMask::TokenMask(const std::string& token) {
  in_url_ = boost::urls::encode(token, boost::urls::unreserved_chars);
  // An empty form would match at every position, and Apply would insert kShown without end.
  if (token.empty()) return;
  forms_.push_back(token);
  for (const bool space_as_plus : {false, true}) {
    for (const bool lower_case : {false, true}) {
      forms_.push_back(
          boost::urls::encode(token, boost::urls::unreserved_chars, boost::urls::encoding_opts(space_as_plus, lower_case)));
    }
  }
  // All sixteen styles are tried; a token with nothing to escape yields the same text each time,
  // and the duplicates are dropped below.
  for (const bool slash : {false, true}) {
    for (const bool html : {false, true}) {
      for (const bool ascii : {false, true}) {
        for (const bool upper : {false, true}) forms_.push_back(JsonEscaped(token, {slash, html, ascii, upper}));
      }
    }
  }
  // For a token of one backslash, the JSON form is two; trying the single one first would turn
  // that pair into two masks instead of one. Ordering equal lengths by text puts duplicates side
  // by side, as std::unique needs.
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string TokenMask::Apply(std::string text) const {
  for (const std::string& form : forms_) {
    // The search resumes after the inserted mask: a token "*" would otherwise be found again
    // inside "***" forever.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + std::string_view(kShown).size())) {
      text.replace(at, form.size(), kShown);
    }
  }
  return text;
}

}  // namespace routes
