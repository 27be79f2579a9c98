// Settings loading: environment first, then ./velomar.env, then defaults.
#include "settings/settings.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/duration.hpp"

// Turns named texts into one Settings record. Load gathers the environment and the file into two
// maps and hands them to Resolve, which walks two tables: kEntries for values kept as text, and
// kParsed for values that a reader function checks and converts. Problems are collected rather
// than thrown, so an operator sees them together in one run. Load joins them into one error, and a
// caller that gets an error gets a default-constructed record with it, not a half-filled one.
extern char** environ;

namespace settings {
namespace {

// A setting stored as its text. The pointer to member lets one loop in Resolve fill a different
// string of the record for each row.
struct Entry {
  const char* name;
  std::string Settings::*field;
  const char* fallback;  // nullptr: required; "": optional, empty by default
};

// Resolve tests for this null pointer, so a row with "" is optional while a row with kRequired is
// reported when unset.
constexpr const char* kRequired = nullptr;

const Entry kEntries[] = {
    {"TRACKING_DSN", &Settings::trackingDSN, kRequired},
    {"CONTACTS_DSN", &Settings::contactsDSN, kRequired},
    {"GATEWAY_URL", &Settings::gatewayURL, "http://localhost:8080"},
    {"GATEWAY_TOKEN", &Settings::gatewayToken, kRequired},
    {"PARTICIPANT_JID", &Settings::participantJID, kRequired},
    {"FALLBACK_AVATAR_URL", &Settings::fallbackAvatarURL,
     "http://localhost:8081/includes/img/pngegg.png"},
    {"MAPS_SEARCH_URL", &Settings::mapsSearchURL, "https://www.google.com"},
    {"WEBHOOK_HMAC_KEY", &Settings::webhookHmacKey, ""},
    {"WEBHOOK_SECRET", &Settings::webhookSecret, ""},
    {"WEBHOOK_AUTH", &Settings::webhookAuth, ""},
    {"METRICS_TOKEN", &Settings::metricsToken, ""},
    {"TRACKING_API_URL", &Settings::trackingApiURL, ""},
    {"TRACKING_API_TOKEN", &Settings::trackingApiToken, ""},
};

// Bounds of the queue settings. A lease is renewed a few times within its
// length, which must leave room for a slow database round trip; messages
// in progress and retries are capped so that a typo cannot ask for
// millions.
constexpr std::chrono::seconds kShortestLease{5};
// The reader's message spells this number out, as it does for kMaxRetries below: change the two
// together.
constexpr unsigned long kMaxInProgress = 100000;
constexpr std::size_t kMaxRetries = 100;
// The smallest body budget: one real event (a few KiB) and room to spare.
constexpr std::size_t kLeastBodyBudget = 64u << 10;

// A size in bytes: a whole number, alone or followed by KiB, MiB or GiB.
bool ParseSize(const std::string& text, std::size_t& out) {
  // Each unit is a left shift, and its name must match exactly: "256MiB" is read, "256 MiB" and
  // "256mib" are not.
  static constexpr std::pair<std::string_view, unsigned> kUnits[] = {{"", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  unsigned long long number = 0;
  // Parsing stops at the first character that is not a digit, so end marks where the unit begins:
  // "256MiB" gives 256 and leaves "MiB". A sign or a leading space leaves end at the start and is
  // refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (end == text.data() || ec != std::errc()) return false;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  for (const auto& [name, shift] : kUnits) {
    if (unit != name) continue;
    // A shift would silently drop the high bits. For GiB the largest number let through is 2^34 -
    // 1; 2^34 itself would shift to 2^64 and wrap to 0.
    if (number > (~0ull >> shift)) return false;
    out = static_cast<std::size_t>(number << shift);
    return true;
  }
  return false;
}

// Settings that are not texts: each reads its value into the record and
// says why when it cannot.
struct Parsed {
  const char* name;
  // Goes through the same reader as an operator's text, so a default must pass its own check.
  const char* fallback;
  // The readers write to the record only after their checks pass, so a refused text leaves the
  // field as it was. The reason returned is worded to follow the setting's name and a colon.
  std::string (*read)(const std::string& text, Settings& out);  // "" when read
  // The setting's earlier name, read when the current one is not set, so
  // that a deployment's file keeps working after a rename.
  const char* former = nullptr;
};

const Parsed kParsed[] = {
    {"PORT", "8081",
     [](const std::string& text, Settings& out) -> std::string {
       unsigned long port = 0;
       const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
       // The whole text must be consumed: "8081x" stops at the x and is refused. The range is
       // checked before the cast, which would turn 70000 into port 4464.
       if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
         return "a port number from 1 to 65535";
       }
       out.port = static_cast<unsigned short>(port);
       return "";
     }},
    {"REDELIVERY_WINDOW", "24h",
     [](const std::string& text, Settings& out) -> std::string {
       std::chrono::seconds window{};
       if (!platform::ParseDuration(text, window) || window.count() < 1) {
         return "a duration of at least one second, such as 24h, 90m or 1h30m";
       }
       out.redeliveryWindow = window;
       return "";
     }},
    {"DELIVERY", "direct",
     [](const std::string& text, Settings& out) -> std::string {
       static constexpr std::pair<std::string_view, Delivery> kModes[] = {{"direct", Delivery::kDirect},
                                                                          {"queue", Delivery::kQueue}};
       // Compared exactly, so "Queue" is refused, unlike the avatar method below, which ignores
       // case.
       for (const auto& [name, mode] : kModes) {
         if (text == name) {
           out.delivery = mode;
           return "";
         }
       }
       return "direct or queue";
     }},
    {"GATEWAY_AVATAR_METHOD", "auto",
     [](const std::string& text, Settings& out) -> std::string {
       static constexpr std::pair<std::string_view, AvatarMethod> kMethods[] = {
           {"auto", AvatarMethod::kAuto}, {"post", AvatarMethod::kPost}, {"get", AvatarMethod::kGet}};
       for (const auto& [name, method] : kMethods) {
         // With both ends given, the lengths must match too, so "po" is not taken for "post". Only
         // the operator's letters are lowered, so the table's names must stay in lower case. The
         // cast is needed because tolower is undefined for negative char values.
         if (std::equal(text.begin(), text.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
           out.gatewayAvatarMethod = method;
           return "";
         }
       }
       return "auto, POST or GET";
     }},
    {"QUEUE_RETRY_DELAYS", "30s,60s,120s,240s",
     [](const std::string& text, Settings& out) -> std::string {
       constexpr const char* kWhy = "durations of at least one second separated by commas, such as 30s,60s,120s,240s";
       std::vector<std::chrono::seconds> delays;
       std::string_view rest = text;
       // Takes one item a turn. For "30s,60s" the first comma is at 3: "30s" is read and four
       // characters are removed. "60s" then has no comma, so substr takes all that is left and the
       // loop ends.
       for (;;) {
         const auto comma = rest.find(',');
         std::chrono::seconds delay{};
         if (!platform::ParseDuration(rest.substr(0, comma), delay) || delay.count() < 1) return kWhy;
         // Tested before the item is added, so 100 delays pass and the 101st is refused.
         if (delays.size() == kMaxRetries) return kWhy + std::string(", at most 100");
         delays.push_back(delay);
         if (comma == std::string_view::npos) break;
         rest.remove_prefix(comma + 1);
       }
       // Stored only once the whole list has passed, so one bad item does not leave a shortened
       // list in the record.
       out.queueRetryDelays = std::move(delays);
       return "";
     }},
    {"QUEUE_LEASE", "60s",
     [](const std::string& text, Settings& out) -> std::string {
       std::chrono::seconds lease{};
       if (!platform::ParseDuration(text, lease) || lease < kShortestLease) {
         return "a duration of at least 5 seconds, such as 60s or 2m";
       }
       out.queueLease = lease;
       return "";
     }},
    {"QUEUE_IN_PROGRESS", "20000",
     [](const std::string& text, Settings& out) -> std::string {
       unsigned long most = 0;
       const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most);
       if (text.empty() || ec != std::errc() || end != text.data() + text.size() || most < 1 ||
           most > kMaxInProgress) {
         return "a number from 1 to 100000";
       }
       out.queueInProgress = static_cast<unsigned>(most);
       return "";
     },
     // Workers once ran one message each: their count is the same bound.
     "QUEUE_WORKERS"},
    {"DRAIN_TIMEOUT", "60s",
     [](const std::string& text, Settings& out) -> std::string {
       std::chrono::seconds limit{};
       // A bare "0" has no unit, so it skips the duration parser and keeps the zero that limit
       // starts with. Zero is a valid limit here, unlike in the other durations.
       if (text != "0" && !platform::ParseDuration(text, limit)) return "a duration such as 60s, 2m or 0s";
       out.drainTimeout = limit;
       return "";
     }},
    {"MAX_DIALOGUES", "65536",
     [](const std::string& text, Settings& out) -> std::string {
       unsigned long long most = 0;
       const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most);
       if (text.empty() || ec != std::errc() || end != text.data() + text.size() || most < 1) {
         return "a whole number of at least 1";
       }
       out.maxDialogues = static_cast<std::size_t>(most);
       return "";
     }},
    {"BODY_BUDGET", "256MiB",
     [](const std::string& text, Settings& out) -> std::string {
       std::size_t budget = 0;
       // The floor is 65536 bytes: "64KiB" and "65536" pass, "65535" does not.
       if (!ParseSize(text, budget) || budget < kLeastBodyBudget) {
         return "a size of at least 64KiB, in bytes or with KiB, MiB or GiB, such as 256MiB";
       }
       out.bodyBudget = budget;
       return "";
     }},
    {"ENGINE_CONFIRM_WINDOW", "60s",
     [](const std::string& text, Settings& out) -> std::string {
       std::chrono::seconds window{};
       // Both ends are included: 1h passes, 3601s does not.
       if (!platform::ParseDuration(text, window) || window.count() < 1 || window > std::chrono::hours(1)) {
         return "a duration from 1s to 1h, such as 60s or 2m";
       }
       out.engineConfirmWindow = window;
       return "";
     }},
    {"ENGINE_STOP_MAX_SPEED_KMH", "20",
     [](const std::string& text, Settings& out) -> std::string {
       double speed = -1;
       const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), speed);
       // Written as a negated range because from_chars also reads "nan", for which both
       // comparisons are false: this form refuses it, where speed < 0 || speed >= 1e6 would let it
       // in. "inf" fails the upper bound.
       if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(speed >= 0 && speed < 1e6)) {
         return "a speed in km/h of 0 or more, such as 20 or 7.5";
       }
       out.engineStopMaxSpeedKmh = speed;
       return "";
     }},
    {"ENGINE_COMMANDS_PER_HOUR", "10",
     [](const std::string& text, Settings& out) -> std::string {
       unsigned long most = 0;
       const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most);
       if (text.empty() || ec != std::errc() || end != text.data() + text.size() || most < 1 || most > 100000) {
         return "a number from 1 to 100000";
       }
       out.engineCommandsPerHour = static_cast<unsigned>(most);
       return "";
     }},
};

// The tracking server's address: http or https, a host, an optional port,
// nothing after (the API's paths are added to it). Stored without a
// trailing slash.
std::string ReadTrackingApiURL(std::string& url) {
  // Empty means the setting is not used, which is no error here; whether the token agrees is
  // judged in Resolve.
  if (url.empty()) return "";
  // The result is a view into url's characters, so url must not change until fits has been worked
  // out. This grammar has no fragment, so an address with a # already fails here.
  const auto parsed = boost::urls::parse_absolute_uri(url);
  const bool fits = parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") &&
                    !parsed->encoded_host().empty() && !parsed->has_userinfo() &&
                    (parsed->encoded_path().empty() || parsed->encoded_path() == "/") && !parsed->has_query();
  if (!fits) return "scheme, host and port only, such as https://tracking.example.com:8082";
  if (url.back() == '/') url.pop_back();
  return "";
}

// The WEBHOOK_AUTH value that lets Resolve accept a webhook with neither secret nor key. It is
// compared exactly, so "None" does not waive anything.
constexpr const char* kAuthWaived = "none";

// The carriage return is included because getline leaves it on lines that end in CR LF. A blank
// text returns early, since substr would throw on a start of npos.
std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}


}  // namespace

// Reads KEY=value lines; a line without an equals sign is skipped without a report. For example,
// export PORT = "8082" gives PORT the value 8082. A # counts as a comment only at the start of a
// line; after a value it stays part of the value.
Source ParseEnvFile(const std::string& text) {
  Source values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Searching backwards from position 0 tests for a prefix only; 7 is the length of "export "
    // with its space.
    if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
    // The first equals sign splits the line, so a value may hold more of them: a=b=c gives a the
    // value b=c.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    // At least two characters are required so that a lone quote is not taken as both ends, which
    // would make size() - 2 wrap. Only one pair is removed, and blanks inside it are kept because
    // trimming came first.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key that comes twice keeps its last value.
    values[key] = value;
  }
  return values;
}

// Reports problems in the result and still returns the record, so the caller must look at missing,
// invalid and the two flags before using the values.
LoadResult Resolve(const Source& environment, const Source& file) {
  LoadResult result;
  for (const auto& entry : kEntries) {
    std::string& field = result.values.*entry.field;
    // Being present decides, not being non-empty: a name set to an empty text in the environment
    // still hides the file's value and the default.
    if (auto it = environment.find(entry.name); it != environment.end()) {
      field = it->second;
    } else if (auto it2 = file.find(entry.name); it2 != file.end()) {
      field = it2->second;
    } else if (entry.fallback != nullptr) {
      field = entry.fallback;
    } else {
      result.missing.emplace_back(entry.name);
    }
  }
  for (const auto& entry : kParsed) {
    std::string text = entry.fallback;
    const char* read_from = entry.name;
    // Returns a pointer into one of the two maps, or null when neither has the name; the maps
    // outlive the loop, so nothing is copied until a value is chosen.
    auto find = [&](const char* name) -> const std::string* {
      if (auto it = environment.find(name); it != environment.end()) return &it->second;
      if (auto it = file.find(name); it != file.end()) return &it->second;
      return nullptr;
    };
    // The current name in either source wins over the former one in either: QUEUE_IN_PROGRESS in
    // the file beats QUEUE_WORKERS in the environment.
    if (const std::string* value = find(entry.name)) {
      text = *value;
    } else if (const std::string* former = entry.former ? find(entry.former) : nullptr) {
      text = *former;
      // A refusal then names the setting that the operator actually wrote.
      read_from = entry.former;
    }
    if (std::string why = entry.read(text, result.values); !why.empty()) {
      result.invalid.push_back(std::string(read_from) + ": " + why);
    }
  }
  // Checks and rewrites the text in place, so it must come after the first loop has stored it.
  if (std::string why = ReadTrackingApiURL(result.values.trackingApiURL); !why.empty()) {
    result.invalid.push_back("TRACKING_API_URL: " + why);
  }
  // The alert settings are looked up through the same precedence, with nullopt for a name set
  // nowhere, and share the list of invalid settings.
  alerts::Resolve(
      [&](const char* name) -> std::optional<std::string> {
        if (auto it = environment.find(name); it != environment.end()) return it->second;
        if (auto it = file.find(name); it != file.end()) return it->second;
        return std::nullopt;
      },
      result.values.alerts, result.invalid);
  const Settings& v = result.values;
  // True when exactly one of the two is empty. Only presence counts, so an address refused above
  // still counts as set.
  result.engine_half_set = v.trackingApiURL.empty() != v.trackingApiToken.empty();
  result.webhook_open = v.webhookSecret.empty() && v.webhookHmacKey.empty() && v.webhookAuth != kAuthWaived;
  return result;
}

std::pair<Settings, platform::Error> Load() {
  Source environment;
  // The array ends with a null pointer, and environ itself can be null, as after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    if (const auto eq = kv.find('='); eq != std::string::npos) {
      environment[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  Source file;
  // The path is relative to the working directory. A file that cannot be opened is no error: the
  // map stays empty and the environment and defaults decide.
  if (std::ifstream in("velomar.env"); in) {
    std::ostringstream text;
    text << in.rdbuf();
    file = ParseEnvFile(text.str());
  }
  LoadResult result = Resolve(environment, file);
  std::string lines;
  if (!result.missing.empty()) {
    std::string names;
    for (const auto& name : result.missing) names += (names.empty() ? "" : ", ") + name;
    lines += "settings: missing required setting(s): " + names +
             " (set them in the environment or in ./velomar.env)\n";
  }
  if (!result.invalid.empty()) {
    std::string reasons;
    // Joined with semicolons because some reasons contain commas themselves.
    for (const auto& reason : result.invalid) reasons += (reasons.empty() ? "" : "; ") + reason;
    lines += "settings: invalid setting(s): " + reasons + "\n";
  }
  if (result.webhook_open) {
    lines +=
        "settings: set WEBHOOK_SECRET or WEBHOOK_HMAC_KEY so that only the gateway can post to /webhook "
        "(or WEBHOOK_AUTH=none to accept anyone)\n";
  }
  if (result.engine_half_set) {
    lines +=
        "settings: set both TRACKING_API_URL and TRACKING_API_TOKEN (ON/OFF sent to the tracking server) "
        "or neither (ON/OFF acknowledged only)\n";
  }
  // One line of any kind fails the load, the webhook and tracking pairs included. Each message
  // already ends with a line break.
  if (!lines.empty()) return {Settings{}, platform::Error(std::move(lines))};
  return {std::move(result.values), platform::Error()};
}

}  // namespace settings
