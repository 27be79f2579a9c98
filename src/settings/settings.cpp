// Settings loading: environment first, then ./velomar.env, then defaults.
#include "settings/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/console.hpp"

extern char** environ;

namespace settings {
namespace {

struct Entry {
  const char* name;
  std::string Settings::*field;
  const char* fallback;  // nullptr: required; "": optional, empty by default
};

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
};

constexpr const char* kAuthWaived = "none";

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

Settings process_settings;

}  // namespace

Source ParseEnvFile(const std::string& text) {
  Source values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[key] = value;
  }
  return values;
}

LoadResult Resolve(const Source& environment, const Source& file) {
  LoadResult result;
  for (const auto& entry : kEntries) {
    std::string& field = result.values.*entry.field;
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
  const Settings& v = result.values;
  result.webhook_open = v.webhookSecret.empty() && v.webhookHmacKey.empty() && v.webhookAuth != kAuthWaived;
  return result;
}

void Load() {
  Source environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    if (const auto eq = kv.find('='); eq != std::string::npos) {
      environment[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  Source file;
  if (std::ifstream in("velomar.env"); in) {
    std::ostringstream text;
    text << in.rdbuf();
    file = ParseEnvFile(text.str());
  }
  LoadResult result = Resolve(environment, file);
  if (!result.missing.empty()) {
    std::string names;
    for (const auto& name : result.missing) names += (names.empty() ? "" : ", ") + name;
    platform::console::WriteError(
        "settings: missing required setting(s): " + names +
        " (set them in the environment or in ./velomar.env)\n");
  }
  if (result.webhook_open) {
    platform::console::WriteError(
        "settings: set WEBHOOK_SECRET or WEBHOOK_HMAC_KEY so that only the gateway can post to /webhook "
        "(or WEBHOOK_AUTH=none to accept anyone)\n");
  }
  if (!result.missing.empty() || result.webhook_open) std::exit(2);
  process_settings = std::move(result.values);
}

const Settings& Get() { return process_settings; }

void Set(Settings values) { process_settings = std::move(values); }

}  // namespace settings
