// Form body handling for the webhook. Boost.URL decodes percent escapes too,
// but reports a bad one in its own words (the webhook's error line names
// the escape itself) and decodes byte by byte, slower than the runs copied
// here, so the unescaping is written out here.
#include "routes/events/formbody.hpp"

#include <algorithm>
#include <cstring>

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

// In runs: the text between one '%' or '+' and the next is copied whole
// (memchr finds both), so an envelope of mostly plain JSON costs a few
// calls per escape rather than a branch per byte.
std::pair<std::string, platform::Error> QueryUnescape(std::string_view text) {
  std::string out;
  out.resize(text.size());  // never longer than the text
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto next = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return at ? static_cast<const char*>(at) : end;
  };
  char* to = out.data();
  const char* percent = next(begin, '%');
  const char* plus = next(begin, '+');
  for (const char* from = begin;;) {
    const char* stop = std::min(percent, plus);
    to = std::copy(from, stop, to);
    if (stop == end) break;
    if (stop == plus) {
      *to++ = ' ';
      from = stop + 1;
      plus = next(from, '+');
      continue;
    }
    const std::size_t i = static_cast<std::size_t>(stop - begin);
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      std::size_t last = i + 1;
      for (int chars = 0; chars < 2 && last < text.size(); ++chars) {
        last = std::min(text.size(), last + SequenceLength(static_cast<unsigned char>(text[last])));
      }
      return {std::string(), platform::Error("invalid URL escape \"" + std::string(text.substr(i, last - i)) + "\"")};
    }
    *to++ = static_cast<char>(high * 16 + low);
    from = stop + 3;
    percent = next(from, '%');
    // A '+' inside the escape cannot be: its two characters are hex digits.
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return {std::move(out), platform::Error()};
}

std::optional<std::string_view> FormField(std::string_view form, std::span<const std::string_view> names) {
  while (!form.empty()) {
    const auto amp = form.find('&');
    const std::string_view field = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    const auto eq = field.find('=');
    const std::string_view raw_name = field.substr(0, eq);
    // A name without escapes (the gateway's) is compared as it stands.
    std::string unescaped;
    if (raw_name.find_first_of("%+") != std::string_view::npos) {
      auto [name, name_error] = QueryUnescape(raw_name);
      if (name_error) continue;
      unescaped = std::move(name);
    }
    const std::string_view name = unescaped.empty() ? raw_name : std::string_view(unescaped);
    for (const std::string_view wanted : names) {
      if (name == wanted) return eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    }
  }
  return std::nullopt;
}

}  // namespace routes
