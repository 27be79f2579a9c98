// The engine commands' rules: tables, and no I/O.
#include "engine/decision.hpp"

#include <charconv>
#include <cmath>

namespace engine {
namespace {

// Holds the pure decisions behind ON and OFF: reading a text, judging speed, naming types and
// outcomes, and mapping HTTP statuses. The small tables drive both directions of each lookup, so a
// new command or outcome needs its row here. Read splits the text into words and parses the ID,
// MovingKmh judges the last position, and Fill builds replies from templates. No state is kept
// between calls.
struct TypeNames {
  Type type;
  std::string_view word;  // as the sender writes it, upper-cased
  std::string_view api;
  std::string_view text;
};
constexpr TypeNames kTypes[] = {
    {Type::kResume, "ON", "engineResume", "ACTIVACION"},
    {Type::kStop, "OFF", "engineStop", "DESACTIVACION"},
};

constexpr std::pair<Outcome, std::string_view> kOutcomeNames[] = {
    {Outcome::kAsked, "asked"},
    {Outcome::kConfirmed, "confirmed"},
    {Outcome::kSent, "sent"},
    {Outcome::kQueued, "queued"},
    {Outcome::kUnsupported, "unsupported"},
    {Outcome::kRefusedNotOwner, "refused_not_owner"},
    {Outcome::kRefusedMoving, "refused_moving"},
    {Outcome::kRefusedRate, "refused_rate"},
    {Outcome::kExpired, "expired"},
    {Outcome::kFailed, "failed"},
};

// The tracking server's answers that are not failures; any other status,
// or none, is one.
constexpr std::pair<int, Outcome> kAnswers[] = {
    {200, Outcome::kSent},
    {202, Outcome::kQueued},
    {400, Outcome::kUnsupported},
};

constexpr double kKmhPerKnot = 1.852;

const TypeNames& NamesOf(Type type) {
  for (const auto& names : kTypes) {
    if (names.type == type) return names;
  }
  return kTypes[0];
}

// Runs of spaces yield no empty words: " OFF  12" gives "OFF" and "12". The last word has no space
// after it, so find returns npos and min clamps it to the text's end. The views point into text,
// which must outlive them.
std::vector<std::string_view> SpaceSeparated(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

std::optional<std::int64_t> DecimalID(std::string_view word) {
  // The digit check comes first because from_chars would accept a leading minus sign. Leading
  // zeros pass, so "012" is 12.
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string_view ApiName(Type type) { return NamesOf(type).api; }
std::string_view TextName(Type type) { return NamesOf(type).text; }

std::optional<Type> TypeNamed(std::string_view api_name) {
  for (const auto& names : kTypes) {
    if (names.api == api_name) return names.type;
  }
  return std::nullopt;
}

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [value, name] : kOutcomeNames) {
    if (value == outcome) return name;
  }
  return "failed";
}

Said Read(std::string_view text) {
  const auto words = SpaceSeparated(text);
  if (words.size() == 1 && words[0] == "SI") return {.kind = Said::kConfirm};
  if (words.empty()) return {};
  for (const auto& names : kTypes) {
    if (words[0] != names.word) continue;
    // "OFF", "OFF 12 34" and "OFF 12A" all end as kIncomplete, which keeps the type but no ID;
    // "OFF 12" becomes a command for device 12.
    const auto id = words.size() == 2 ? DecimalID(words[1]) : std::nullopt;
    if (!id) return {.kind = Said::kIncomplete, .type = names.type};
    return {.kind = Said::kCommand, .type = names.type, .device_id = *id};
  }
  return {};
}

std::optional<long> MovingKmh(const std::optional<LastPosition>& position, double max_kmh) {
  if (!position || position->age_seconds >= kFreshPosition) return std::nullopt;
  const double kmh = position->speed_knots * kKmhPerKnot;
  // The unrounded speed is compared and rounding comes after. With a limit of 20, 11 knots is
  // 20.372 km/h and is refused, though the result is 20; 10 knots is 18.52 and gives nullopt.
  if (!(kmh > max_kmh)) return std::nullopt;
  return std::lround(kmh);
}

Outcome OutcomeOfStatus(int status) {
  for (const auto& [code, outcome] : kAnswers) {
    if (code == status) return outcome;
  }
  return Outcome::kFailed;
}

std::string Fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('>', open);
    // An unclosed '<' ends the loop with at still before it, so the final append copies that
    // stretch unchanged.
    if (close == std::string_view::npos) break;
    const std::string_view key = text.substr(open + 1, close - open - 1);
    out.append(text.substr(at, open - at));
    bool filled = false;
    for (const auto& [name, value] : values) {
      if (name != key) continue;
      out += value;
      filled = true;
      break;
    }
    // An unknown key stays in the text with its brackets, which makes a missing value visible in
    // the reply.
    if (!filled) out.append(text.substr(open, close + 1 - open));
    at = close + 1;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

}  // namespace engine
