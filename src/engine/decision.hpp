// The engine commands' rules that need no database, network or clock: what
// a text asks for, whether a vehicle is moving too fast to stop, what the
// tracking server's answer means, and the reply texts filled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

// What the tracking server is asked to do (ON and OFF).
enum class Type { kResume, kStop };

// The API's name of the command ("engineResume", "engineStop").
std::string_view ApiName(Type type);
// The API name back to the type; nullopt for any other text.
std::optional<Type> TypeNamed(std::string_view api_name);
// The command's name in the texts ("ACTIVACION", "DESACTIVACION").
std::string_view TextName(Type type);

// Every outcome an audit row records, in this order on /metrics.
enum class Outcome {
  kAsked,
  kConfirmed,
  kSent,
  kQueued,
  kUnsupported,
  kRefusedNotOwner,
  kRefusedMoving,
  kRefusedRate,
  kExpired,
  kFailed,
};
inline constexpr Outcome kOutcomes[] = {
    Outcome::kAsked,           Outcome::kConfirmed,     Outcome::kSent,        Outcome::kQueued,
    Outcome::kUnsupported,     Outcome::kRefusedNotOwner, Outcome::kRefusedMoving, Outcome::kRefusedRate,
    Outcome::kExpired,         Outcome::kFailed,
};
// The outcome as the audit table and /metrics write it ("refused_moving").
std::string_view OutcomeName(Outcome outcome);

// What an upper-cased chat text is to the engine commands.
struct Said {
  enum Kind {
    kOther,       // none of the below: the dialogue's command table has it
    kIncomplete,  // ON or OFF without a device ID (or with more than one word after it)
    kCommand,     // ON or OFF and a device ID
    kConfirm,     // SI
  } kind = kOther;
  Type type = Type::kResume;
  std::int64_t device_id = 0;
};
// ON and OFF count only as the whole first word (words are separated by
// spaces), followed by exactly one word of decimal digits, the device ID
// (a number too large for 64 bits is no ID). SI counts alone, spaces around
// it ignored. text is upper case (routes::UpperCase).
Said Read(std::string_view text);

// A vehicle's last position as the tracking database has it.
struct LastPosition {
  double speed_knots = 0;
  std::int64_t age_seconds = 0;  // since its fix; negative for a fix ahead of the database's clock
};
// Positions younger than this tell whether a vehicle is moving; an older
// one is no evidence either way.
inline constexpr std::int64_t kFreshPosition = 10 * 60;
// The speed in whole km/h (rounded) when the position is fresh and faster
// than max_kmh, so that OFF is refused; nullopt otherwise (no position, an
// old one, or slow enough).
std::optional<long> MovingKmh(const std::optional<LastPosition>& position, double max_kmh);

// What an answer of the tracking server means (its HTTP status; 0 for
// none within the deadline).
Outcome OutcomeOfStatus(int status);

// Fills <key> placeholders of a text; each placeholder is replaced once,
// and what is put in is not read again for placeholders.
std::string Fill(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace engine
