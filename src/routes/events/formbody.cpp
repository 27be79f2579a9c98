// Form body handling for the webhook. Boost.URL decodes percent escapes too,
// but reports a bad one in its own words (the webhook's error line names
// the escape itself) and decodes byte by byte, slower than the word-wide
// copy here, so the unescaping is written out here.
#include "routes/events/formbody.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace routes {

namespace {

constexpr std::string_view kFormKey = "jsondata=";

// Each byte's value as a hexadecimal digit, -1 for the others.
constexpr auto kHex = [] {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<signed char>(c - 'A' + 10);
  return table;
}();

int HexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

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

namespace {

// The word-wide scan reads the first byte of a word as its lowest.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// The high bit of each byte of word that equals c; exact up to the first
// such byte (a borrow may mark bytes after it), which is all that is read.
std::uint64_t Equal(std::uint64_t word, char c) {
  const std::uint64_t v = word ^ (kOnes * static_cast<unsigned char>(c));
  return (v - kOnes) & ~v & kHighs;
}

// The error for the escape at text[i]: the sign and at most two characters
// after it.
platform::Error BadEscape(std::string_view text, std::size_t i) {
  std::size_t last = i + 1;
  for (int chars = 0; chars < 2 && last < text.size(); ++chars) {
    last = std::min(text.size(), last + SequenceLength(static_cast<unsigned char>(text[last])));
  }
  return platform::Error("invalid URL escape \"" + std::string(text.substr(i, last - i)) + "\"");
}

}  // namespace

std::pair<std::string, platform::Error> QueryUnescape(std::string_view text) {
  std::string out;
  platform::Error error = QueryUnescape(text, out);
  return {std::move(out), std::move(error)};
}

// Eight bytes at a time: a word without '%' or '+' is copied whole, else
// the bytes before the first of them; then that escape and those right
// after it ("%22%3A%22"), before the next word. The gateway escapes every
// quote, colon and comma of its envelope, so runs are short and a scan per
// run (memchr) would cost more than it saves; this is also faster than
// Boost.URL's decoding on these bodies (bench/form_unescape_bench).
platform::Error QueryUnescape(std::string_view text, std::string& out) {
  out.resize(text.size());  // never longer than the text
  const char* const end = text.data() + text.size();
  const char* from = text.data();
  char* to = out.data();
  while (from < end) {
    if (end - from >= 8) {
      std::uint64_t word;
      std::memcpy(&word, from, 8);
      const std::uint64_t special = Equal(word, '%') | Equal(word, '+');
      // Little-endian: the first byte in memory is the lowest. The output
      // is never ahead of the input, so eight bytes fit there.
      std::memcpy(to, &word, 8);
      if (special == 0) {
        from += 8;
        to += 8;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(special) / 8);
      from += plain;
      to += plain;
    }
    // At an escape, or at a byte of the last few (read one at a time).
    do {
      const char c = *from;
      if (c == '%') {
        const int high = end - from >= 3 ? HexValue(from[1]) : -1;
        const int low = end - from >= 3 ? HexValue(from[2]) : -1;
        if ((high | low) < 0) {
          out.clear();
          return BadEscape(text, static_cast<std::size_t>(from - text.data()));
        }
        *to++ = static_cast<char>(high << 4 | low);
        from += 3;
      } else {
        *to++ = c == '+' ? ' ' : c;
        ++from;
        if (c != '+') break;
      }
    } while (from < end && (*from == '%' || *from == '+'));
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return platform::Error();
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
