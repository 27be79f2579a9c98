// Console lines: text forms, escaping, and the coloured variant (written
// through console_output.cpp).
#include "platform/console/console.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform::console {

// Builds the text of console lines: floats in shortest round-trip form, control characters made
// visible, long operands cut, lines wrapped in colour. MayNeedEscaping is a cheap scan that lets
// callers skip Escaped, which decodes non-ASCII text with utf8proc and copies or escapes it piece
// by piece. PrintColoured passes its finished line to Write. The operand limit and the colour flag
// are atomics shared between threads; until LimitOperands and InitColours set them, nothing is cut
// or coloured.
std::string FormatFloat(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form: d.ddde[+-]x
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific);
  std::string sci(buf.data(), end);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e_pos + 1));

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      // 1234.5 has digits 12345 and exponent 3, so four digits go before the point and the 5 after
      // it.
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  }
  return out;
}

//---------------------------------------------------------------------------
// Escaping

namespace {

bool IsAsciiControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

// Characters outside the C0 and C1 sets that still change a line: the line
// and paragraph separators, and the bidirectional embeddings, overrides and
// isolates.
bool IsFormatControl(utf8proc_int32_t code) {
  return code == 0x2028 || code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

void AppendCodePoint(std::string& out, utf8proc_int32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

void AppendEscapedAscii(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: AppendHexByte(out, "\\x", byte);
  }
}

// True when text holds a byte that may need escaping: an ASCII control or
// any non-ASCII byte (which is looked at as UTF-8 then).
bool MayNeedEscaping(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xc3 would be negative and never reach 0x80 without the
    // cast.
    const auto byte = static_cast<unsigned char>(c);
    return IsAsciiControl(byte) || byte >= 0x80;
  });
}

}  // namespace

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    const auto byte = static_cast<unsigned char>(text[static_cast<size_t>(pos)]);
    if (byte < 0x80) {
      if (IsAsciiControl(byte)) AppendEscapedAscii(out, byte); else out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &code);
    if (n <= 0) {  // not UTF-8: one byte on its own
      // A stray 0x9b could act as a C1 control, so it becomes \x9b; a stray 0xff stays raw.
      // Stepping a single byte lets decoding resume at the very next one.
      if (byte <= 0x9f) AppendHexByte(out, "\\x", byte); else out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    if (code <= 0x9f || IsFormatControl(code)) {
      AppendCodePoint(out, code);
    } else {
      out.append(text.substr(static_cast<size_t>(pos), static_cast<size_t>(n)));
    }
    pos += n;
  }
  return out;
}

void EscapeControls(std::string& text) {
  // Escaped builds a new string before the assignment, so its view of text stays valid while it
  // reads.
  if (MayNeedEscaping(text)) text = Escaped(text);
}

namespace {
// The largest size_t stands for no limit, as no text is longer.
std::atomic<std::size_t> operand_limit{static_cast<std::size_t>(-1)};
}  // namespace

void LimitOperands(std::size_t most) { operand_limit.store(most); }
// Relaxed order is enough: the limit is a lone number, and no other data is published through it.
std::size_t OperandLimit() { return operand_limit.load(std::memory_order_relaxed); }

void AppendOperand(std::string& out, std::string_view text) {
  // Read once, so that the test and the cut use the same limit. It counts raw bytes: Println
  // escapes afterwards, which can make the operand longer.
  const std::size_t limit = OperandLimit();
  if (text.size() <= limit) {
    out.append(text);
  } else {
    out += Shortened(text, limit);
  }
}

std::string Shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The check above leaves limit below text.size(), so text[end] is in range.
  std::size_t end = limit;
  // Back off the continuation bytes (10xxxxxx) of a character cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  // With limit 2, the bytes 61 c3 a9 start at a9, a continuation byte, and back up to c3, so only
  // 61 is kept. The note comes on top of the limit.
  std::string out(text.substr(0, end));
  out += " [cut: ";
  out += std::to_string(text.size());
  out += " bytes]";
  return out;
}

//---------------------------------------------------------------------------
// Output

namespace {

std::atomic<bool> colours_enabled{false};

}  // namespace

void InitColours() {
  const char* term = std::getenv("TERM");
  const bool enabled = std::getenv("NO_COLOR") == nullptr &&
                       !(term != nullptr && std::strcmp(term, "dumb") == 0) &&
                       ::isatty(STDOUT_FILENO) == 1;
  colours_enabled.store(enabled);
}

bool ColoursEnabled() { return colours_enabled.load(); }

void PrintColoured(Colour colour, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 16);
  const bool enabled = ColoursEnabled();
  if (enabled) {
    line += "\x1b[";
    line += std::to_string(static_cast<int>(colour));
    line += 'm';
  }
  // The text's own line end is the line's; any other is escaped.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Only the text is escaped; run over the whole line, escaping would also turn the colour
  // sequences into visible \x1b. A line end inside the text is spelled out as \n, so the result
  // stays one line.
  if (MayNeedEscaping(text)) line += Escaped(text); else line += text;
  line += '\n';
  if (enabled) line += "\x1b[0m";
  Write(line);
}

}  // namespace platform::console
