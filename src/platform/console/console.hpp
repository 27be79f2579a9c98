// Console lines: every diagnostic the service prints is one line of operands
// in their default text forms, written to standard output whole and in the
// order printed, never mixed with another line. A caller never waits for a
// stalled standard output (a pipe whose reader stopped): lines then wait in
// a bounded queue (8 MiB), or past that are dropped and counted, and once
// output moves again one line says how many were dropped. A process that
// ends calls Flush first (main does; returning from main and uncaught
// exceptions do it on their own).
//
// Much of what is printed comes from outside (texts people sent, peers'
// replies, database errors), so a line never carries a
// control character raw: Println and PrintColoured escape them (see
// EscapeControls) and add the line end and colour sequences themselves.
// Only those are the service's own; nothing an operand holds can start a
// line, move the cursor or recolour the terminal.
//
// Default text forms: texts as they are, integers in decimal, booleans as
// true/false, an absent error as <nil>, an error as its message, a record as
// its field values between braces ({a b c}), a list between brackets ([a b]),
// a map as map[key:value ...] with sorted keys. Records are printed through
// Boost.PFR; a type can supply its own form with a free function
// `void AppendText(std::string&, const T&)` found by argument-dependent lookup.
#pragma once

#include <boost/pfr.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"

namespace platform::console {

// Shortest text that reads back as the same double: plain notation for
// magnitudes in [1e-4, 1e6), otherwise an exponent with sign and at least two
// digits (5e-05, 1e+06); zero is 0 and negative zero -0. Neither printf's %g
// nor std::to_chars has this "shortest digits, fixed switch point" mode, so
// the digits come from std::to_chars and the layout is done here.
std::string FormatFloat(double value);

//---------------------------------------------------------------------------
// Default text forms

template <class T>
void Append(std::string& out, const T& value);

namespace detail {

template <class T>
concept HasAppendText = requires(std::string& out, const T& v) { AppendText(out, v); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// The longest text an operand prints (a text, an error's message, a text
// field of a record): a longer one is shown as Shortened shows it, so that
// a line holds at most this much of each, whatever comes from outside.
// Unlimited until set; main sets it once at start.
void LimitOperands(std::size_t most);
std::size_t OperandLimit();
// A text operand as printed: whole, or cut at OperandLimit.
void AppendOperand(std::string& out, std::string_view text);

template <class T>
void Append(std::string& out, const T& value) {
  if constexpr (detail::HasAppendText<T>) {
    AppendText(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendOperand(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    out.append(FormatFloat(static_cast<double>(value)));
  } else if constexpr (std::is_same_v<T, Error>) {
    if (value) AppendOperand(out, value.Message()); else out.append("<nil>");
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) Append(out, *value); else out.append("<nil>");
  } else if constexpr (detail::IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(' ');
      first = false;
      Append(out, element);
    }
    out.push_back(']');
  } else if constexpr (detail::IsMap<T>::value) {
    out.append("map[");
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out.push_back(' ');
      first = false;
      Append(out, key);
      out.push_back(':');
      Append(out, element);
    }
    out.push_back(']');
  } else if constexpr (std::is_aggregate_v<T>) {
    out.push_back('{');
    bool first = true;
    boost::pfr::for_each_field(value, [&](const auto& field) {
      if (!first) out.push_back(' ');
      first = false;
      Append(out, field);
    });
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no default text form for this type");
  }
}

// The operands' text forms separated by one space, without a line end.
template <class... Args>
std::string Text(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? void() : out.push_back(' '), first = false, Append(out, args)), ...);
  return out;
}

//---------------------------------------------------------------------------
// Output

// Writes the bytes to standard output as one piece: lines of concurrent
// requests interleave but never mix. Returns without waiting for a reader
// (see above).
void Write(std::string_view bytes);
// Same to standard error, in the same order with standard output's lines.
void WriteError(std::string_view bytes);

// How long an ending process waits for its queued lines: a standard output
// that stays blocked must not hold the exit.
inline constexpr std::chrono::milliseconds kExitFlush{2000};
// Waits until the lines printed before the call are written (and the
// notice of lines dropped before it), at most for most; false when the time
// ran out.
bool Flush(std::chrono::milliseconds most);

// Escapes the control characters in text, so that printed it stays on one
// line and changes nothing on the terminal: \n, \r and \t as such; other
// C0 controls, DEL and bytes 0x80-0x9F outside a UTF-8 sequence (C1
// controls to an 8-bit terminal) as \xNN; the C1 characters U+0080-U+009F
// as \u00NN; the line and paragraph separators U+2028 and U+2029 (line
// ends to some log viewers) and the bidirectional controls U+202A-U+202E
// and U+2066-U+2069 (which reorder what follows them on the line) as
// \uNNNN. Everything else, other invalid UTF-8 included, stays as it
// is. A backslash is not escaped: the line is for reading, not for reading
// back. The text is left as it is (no copy) when it holds none.
void EscapeControls(std::string& text);
std::string Escaped(std::string_view text);

// A long text in a form fit for one console line: its first limit bytes
// (fewer, so as to end on a whole UTF-8 character) followed by
// " [cut: N bytes]" with its whole length; a text of at most limit bytes
// as it is.
std::string Shortened(std::string_view text, std::size_t limit);

// Prints the operands as one line, control characters escaped.
template <class... Args>
void Println(const Args&... args) {
  std::string line = Text(args...);
  EscapeControls(line);
  line.push_back('\n');
  Write(line);
}

enum class Colour { kRed = 31, kYellow = 33 };

// Decides once, from NO_COLOR, TERM and whether standard output is a
// terminal, whether coloured lines carry their escape sequences.
void InitColours();
bool ColoursEnabled();

// Writes text in the colour as one line: a line end at its end is taken as
// the line's own and one is added when it has none; every other control
// character is escaped as by Println. The reset sequence follows the line
// end.
void PrintColoured(Colour colour, std::string_view text);

}  // namespace platform::console
