// Form body handling for the webhook. Boost.URL decodes percent escapes too,
// but reports a bad one in its own words; the webhook's error line names
// the escape itself, so the unescaping is written out here.
#include "routes/events/formbody.hpp"

#include <algorithm>

namespace routes {

namespace {

constexpr std::string_view kFormKey = "jsondata=";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes in the UTF-8 sequence that starts with this byte (1 when it starts none).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::string StripJsondata(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (;;) {
    const auto at = body.find(kFormKey);
    out.append(body.substr(0, at));
    if (at == std::string_view::npos) return out;
    body.remove_prefix(at + kFormKey.size());
  }
}

std::pair<std::string, platform::Error> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        std::size_t end = i + 1;
        for (int chars = 0; chars < 2 && end < text.size(); ++chars) {
          end = std::min(text.size(), end + SequenceLength(static_cast<unsigned char>(text[end])));
        }
        return {std::string(), platform::Error("invalid URL escape \"" + std::string(text.substr(i, end - i)) + "\"")};
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return {std::move(out), platform::Error()};
}

std::optional<std::string_view> FormField(std::string_view form, std::span<const std::string_view> names) {
  while (!form.empty()) {
    const auto amp = form.find('&');
    const std::string_view field = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    const auto eq = field.find('=');
    const auto [name, name_error] = QueryUnescape(field.substr(0, eq));
    if (name_error) continue;
    for (const std::string_view wanted : names) {
      if (name == wanted) return eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    }
  }
  return std::nullopt;
}

}  // namespace routes
