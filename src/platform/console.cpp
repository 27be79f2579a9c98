// Console output: whole lines with one write each, and the coloured variant.
#include "platform/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform::console {

// Turns a double into its shortest round-trip text, and sends text to standard output or standard
// error, optionally in colour. FormatFloat takes the digits and decimal exponent from
// std::to_chars and does the layout itself. PrintColoured builds the full line, escape sequences
// included, before handing it to Write, so that it can go out in one call. InitColours sets the
// shared atomic flag that PrintColoured reads; until it runs, lines are plain.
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
  // Plain notation covers exponents -4 to 5: 100000 prints in full, while 1000000 has exponent 6
  // and becomes 1e+06.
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
    // 0.00025 has digits 25 and exponent -4, so three zeros go in before them.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      // 1500 has digits 15 and exponent 3: four integer digits, so two zeros pad it.
      out.append(int_digits - digits.size(), '0');
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  }
  return out;
}

//---------------------------------------------------------------------------

namespace {

void WriteAll(int fd, std::string_view bytes) {
  // A single write for a whole line keeps lines of concurrent threads apart;
  // the loop only matters for short writes to pipes that are full.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the text, and the caller is not told.
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::atomic<bool> colours_enabled{false};

}  // namespace

void Write(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }
void WriteError(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

void InitColours() {
  const char* term = std::getenv("TERM");
  // NO_COLOR counts even when set to an empty value; an unset TERM does not turn colours off.
  const bool enabled = std::getenv("NO_COLOR") == nullptr &&
                       !(term != nullptr && std::strcmp(term, "dumb") == 0) &&
                       ::isatty(STDOUT_FILENO) == 1;
  colours_enabled.store(enabled);
}

bool ColoursEnabled() { return colours_enabled.load(); }

void PrintColoured(Colour colour, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 16);
  // Read once, so that the opening sequence and the reset come as a pair.
  const bool enabled = ColoursEnabled();
  if (enabled) {
    line += "\x1b[";
    line += std::to_string(static_cast<int>(colour));
    line += 'm';
  }
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  if (enabled) line += "\x1b[0m";
  Write(line);
}

}  // namespace platform::console
