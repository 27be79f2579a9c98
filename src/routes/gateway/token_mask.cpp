// The forms of the gateway token, and masking them.
#include "routes/gateway/token_mask.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <string_view>

namespace routes {

namespace {

// The token JSON-escaped; html: "<", ">" and "&" as \u escapes too.
std::string JsonEscaped(std::string_view text, bool slash, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

TokenMask::TokenMask(const std::string& token) {
  in_url_ = boost::urls::encode(token, boost::urls::unreserved_chars);
  if (token.empty()) return;
  forms_.push_back(token);
  for (const bool space_as_plus : {false, true}) {
    for (const bool lower_case : {false, true}) {
      forms_.push_back(
          boost::urls::encode(token, boost::urls::unreserved_chars, boost::urls::encoding_opts(space_as_plus, lower_case)));
    }
  }
  for (const bool slash : {false, true}) {
    for (const bool html : {false, true}) forms_.push_back(JsonEscaped(token, slash, html));
  }
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string TokenMask::Apply(std::string text) const {
  for (const std::string& form : forms_) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + std::string_view(kShown).size())) {
      text.replace(at, form.size(), kShown);
    }
  }
  return text;
}

}  // namespace routes
