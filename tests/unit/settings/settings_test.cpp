// Settings: environment over file over defaults, and the required ones.
#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace {

// ParseEnvFile skips comments, blank lines and lines without "=", drops a leading "export", the
// quotes around a value and the spaces around "=". Only the first "=" separates name and value, so
// the DSN keeps its "?timeout=40s".
TEST(Settings, EnvironmentWinsOverFileOverDefaults) {
  const auto file = settings::ParseEnvFile(
      "# deployment\n"
      "TRACKING_DSN=zel:p@ss:w@tcp(10.0.0.5:3306)/zel?timeout=40s\n"
      "export CONTACTS_DSN=\"c:x@tcp(localhost:3306)/contactos?timeout=40s\"\n"
      "\n"
      "GATEWAY_TOKEN = from-file\n"
      "not a setting line\n");
  // GATEWAY_TOKEN is in both sources to show which wins, and PARTICIPANT_JID only here, which
  // shows that the required settings may be spread over the two.
  const settings::Source env{{"GATEWAY_TOKEN", "from-env"}, {"PARTICIPANT_JID", "1@s.whatsapp.net"}};
  const auto result = settings::Resolve(env, file);
  EXPECT_TRUE(result.missing.empty());
  EXPECT_EQ(result.values.trackingDSN, "zel:p@ss:w@tcp(10.0.0.5:3306)/zel?timeout=40s");
  EXPECT_EQ(result.values.contactsDSN, "c:x@tcp(localhost:3306)/contactos?timeout=40s");
  EXPECT_EQ(result.values.gatewayToken, "from-env");
  // From here on the values are defaults, as neither source names these settings.
  EXPECT_EQ(result.values.gatewayURL, "http://localhost:8080");
  EXPECT_EQ(result.values.fallbackAvatarURL, "http://localhost:8081/includes/img/pngegg.png");
  EXPECT_EQ(result.values.mapsSearchURL, "https://www.google.com");
  EXPECT_EQ(result.values.webhookSecret, "");
}

// All missing names are collected in one result instead of stopping at the first. The vector
// comparison also fixes their order.
TEST(Settings, EveryMissingRequiredSettingIsNamed) {
  const auto result = settings::Resolve({{"GATEWAY_TOKEN", ""}}, {});
  // An empty value counts as given: the operator set it on purpose.
  EXPECT_EQ(result.missing, (std::vector<std::string>{"TRACKING_DSN", "CONTACTS_DSN", "PARTICIPANT_JID"}));
}

TEST(Settings, PortRedeliveryWindowAndDrainTimeout) {
  // One-letter values are enough for the required settings: Resolve reports none of them as
  // invalid, so any invalid entry below comes from the row under test.
  const settings::Source required{
      {"TRACKING_DSN", "t"}, {"CONTACTS_DSN", "c"}, {"GATEWAY_TOKEN", "g"}, {"PARTICIPANT_JID", "p"}};
  const auto defaults = settings::Resolve(required, {});
  EXPECT_TRUE(defaults.invalid.empty());
  EXPECT_EQ(defaults.values.port, 8081);
  EXPECT_EQ(defaults.values.redeliveryWindow, std::chrono::hours(24));
  EXPECT_EQ(defaults.values.drainTimeout, std::chrono::seconds(60));

  // Numbers must be whole and free of spaces and suffixes. Durations need a unit, and days are not
  // one; a bare "0" is accepted for DRAIN_TIMEOUT, which may be zero while REDELIVERY_WINDOW may
  // not. BODY_BUDGET takes plain bytes or KiB, MiB and GiB, from 65536 (64KiB) up. 99999999999GiB
  // is about 1.07e20 bytes, more than 64 bits hold, and must be refused rather than wrap round to
  // a small budget.
  const struct {
    const char* name;
    const char* value;
    bool valid;
  } cases[] = {
      {"PORT", "8082", true},   {"PORT", "1", true},      {"PORT", "65535", true}, {"PORT", "0", false},
      {"PORT", "65536", false}, {"PORT", "80a", false},   {"PORT", "", false},     {"PORT", "-1", false},
      {"PORT", " 8082", false}, {"REDELIVERY_WINDOW", "90m", true}, {"REDELIVERY_WINDOW", "3600s", true},
      {"REDELIVERY_WINDOW", "0s", false}, {"REDELIVERY_WINDOW", "24", false}, {"REDELIVERY_WINDOW", "1d", false},
      {"REDELIVERY_WINDOW", "", false},   {"REDELIVERY_WINDOW", "-5s", false},
      {"DRAIN_TIMEOUT", "2m", true},      {"DRAIN_TIMEOUT", "0s", true},       {"DRAIN_TIMEOUT", "0", true},
      {"DRAIN_TIMEOUT", "1.5s", true},    {"DRAIN_TIMEOUT", "60", false},      {"DRAIN_TIMEOUT", "", false},
      {"DRAIN_TIMEOUT", "-5s", false},
      {"MAX_DIALOGUES", "1", true},       {"MAX_DIALOGUES", "200000", true},   {"MAX_DIALOGUES", "0", false},
      {"MAX_DIALOGUES", "-1", false},     {"MAX_DIALOGUES", "10k", false},     {"MAX_DIALOGUES", "", false},
      {"BODY_BUDGET", "256MiB", true},    {"BODY_BUDGET", "65536", true},      {"BODY_BUDGET", "1GiB", true},
      {"BODY_BUDGET", "64KiB", true},     {"BODY_BUDGET", "65535", false},     {"BODY_BUDGET", "63KiB", false},
      {"BODY_BUDGET", "256MB", false},    {"BODY_BUDGET", "256 MiB", false},   {"BODY_BUDGET", "", false},
      {"BODY_BUDGET", "-1MiB", false},    {"BODY_BUDGET", "99999999999GiB", false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's value from reaching the next.
    auto env = required;
    env[c.name] = c.value;
    const auto result = settings::Resolve(env, {});
    EXPECT_EQ(result.invalid.empty(), c.valid) << c.name << "=" << c.value;
    if (!c.valid) {
      // ASSERT and not EXPECT, because the next line reads the first entry, which an empty list
      // does not have.
      ASSERT_EQ(result.invalid.size(), 1u);
      // Searching backwards from position 0 can only match at the start, so the message has to
      // begin with the setting's name, as in "PORT: ".
      EXPECT_EQ(result.invalid[0].rfind(std::string(c.name) + ": ", 0), 0u) << result.invalid[0];
    }
  }
  auto env = required;
  env["PORT"] = "8082";
  env["REDELIVERY_WINDOW"] = "90m";
  env["DRAIN_TIMEOUT"] = "1.5s";
  env["MAX_DIALOGUES"] = "500";
  const auto set = settings::Resolve(env, {{"PORT", "9000"}});
  EXPECT_EQ(set.values.port, 8082) << "the environment wins over the file";
  EXPECT_EQ(set.values.redeliveryWindow, std::chrono::minutes(90));
  EXPECT_EQ(set.values.drainTimeout, std::chrono::seconds(2)) << "rounded up to whole seconds";
  EXPECT_EQ(set.values.maxDialogues, 500u);
  EXPECT_EQ(defaults.values.bodyBudget, 256u << 20);
  auto budget = required;
  // 3MiB is 3 * 1048576 = 3145728 bytes.
  budget["BODY_BUDGET"] = "3MiB";
  EXPECT_EQ(settings::Resolve(budget, {}).values.bodyBudget, 3u << 20);
  EXPECT_EQ(settings::Resolve(required, {}).values.maxDialogues, 65536u);
  EXPECT_EQ(settings::Resolve(required, {{"PORT", "9000"}}).values.port, 9000);
}

TEST(Settings, DeliveryModeAndQueue) {
  using namespace std::chrono_literals;
  const settings::Source required{
      {"TRACKING_DSN", "t"}, {"CONTACTS_DSN", "c"}, {"GATEWAY_TOKEN", "g"}, {"PARTICIPANT_JID", "p"}};
  const auto defaults = settings::Resolve(required, {});
  EXPECT_TRUE(defaults.invalid.empty());
  EXPECT_EQ(defaults.values.delivery, settings::Delivery::kDirect);
  // Each default delay doubles the one before, so a message that uses all four has waited 450
  // seconds in retries.
  EXPECT_EQ(defaults.values.queueRetryDelays, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s}));
  EXPECT_EQ(defaults.values.queueLease, 60s);
  EXPECT_EQ(defaults.values.queueInProgress, 20000u);

  // DELIVERY is matched exactly, with no trimming or case folding. In QUEUE_RETRY_DELAYS each item
  // must be a duration above zero, so an empty item, a space after a comma or a missing unit
  // spoils the whole list. QUEUE_LEASE is refused at 4s and accepted at 5s, and QUEUE_IN_PROGRESS
  // runs from 1 to 100000.
  const struct {
    const char* name;
    const char* value;
    bool valid;
  } cases[] = {
      {"DELIVERY", "queue", true},
      {"DELIVERY", "direct", true},
      {"DELIVERY", "Queue", false},
      {"DELIVERY", "queued", false},
      {"DELIVERY", "", false},
      {"DELIVERY", " queue", false},
      {"QUEUE_RETRY_DELAYS", "1s", true},
      {"QUEUE_RETRY_DELAYS", "10s,1m,1h30m", true},
      {"QUEUE_RETRY_DELAYS", "", false},
      {"QUEUE_RETRY_DELAYS", "30s,", false},
      {"QUEUE_RETRY_DELAYS", ",30s", false},
      {"QUEUE_RETRY_DELAYS", "30s,,60s", false},
      {"QUEUE_RETRY_DELAYS", "30s, 60s", false},
      {"QUEUE_RETRY_DELAYS", "30", false},
      {"QUEUE_RETRY_DELAYS", "0s", false},
      {"QUEUE_LEASE", "5s", true},
      {"QUEUE_LEASE", "2m", true},
      {"QUEUE_LEASE", "4s", false},
      {"QUEUE_LEASE", "60", false},
      {"QUEUE_IN_PROGRESS", "1", true},
      {"QUEUE_IN_PROGRESS", "100000", true},
      {"QUEUE_IN_PROGRESS", "0", false},
      {"QUEUE_IN_PROGRESS", "100001", false},
      {"QUEUE_IN_PROGRESS", "8x", false},
      {"QUEUE_IN_PROGRESS", "", false},
      {"QUEUE_WORKERS", "256", true},
      {"QUEUE_WORKERS", "0", false},
  };
  for (const auto& c : cases) {
    auto env = required;
    env[c.name] = c.value;
    const auto result = settings::Resolve(env, {});
    EXPECT_EQ(result.invalid.empty(), c.valid) << c.name << "=" << c.value;
    if (!c.valid) {
      ASSERT_EQ(result.invalid.size(), 1u);
      // For the QUEUE_WORKERS row this means the message uses the name that was given, not the
      // current name of the setting.
      EXPECT_EQ(result.invalid[0].rfind(std::string(c.name) + ": ", 0), 0u) << result.invalid[0];
    }
  }
  // The loop starts at 1 because the string already holds one item, so it ends with exactly 100.
  // That many delays are accepted, and one more is refused.
  std::string hundred = "1s";
  for (int i = 1; i < 100; ++i) hundred += ",1s";
  EXPECT_TRUE(settings::Resolve([&] { auto env = required; env["QUEUE_RETRY_DELAYS"] = hundred; return env; }(), {})
                  .invalid.empty());
  EXPECT_FALSE(
      settings::Resolve([&] { auto env = required; env["QUEUE_RETRY_DELAYS"] = hundred + ",1s"; return env; }(), {})
          .invalid.empty());

  auto env = required;
  env["DELIVERY"] = "queue";
  env["QUEUE_RETRY_DELAYS"] = "10s,1m,1h30m";
  env["QUEUE_LEASE"] = "1.5m";
  // The bound comes from the file while the rest comes from the environment, as precedence is
  // settled per setting and not per source. Compound and fractional durations are reduced to
  // seconds: 1h30m is 5400 and 1.5m is 90.
  const auto set = settings::Resolve(env, {{"QUEUE_IN_PROGRESS", "64"}});
  EXPECT_EQ(set.values.delivery, settings::Delivery::kQueue);
  EXPECT_EQ(set.values.queueRetryDelays, (std::vector<std::chrono::seconds>{10s, 60s, 5400s}));
  EXPECT_EQ(set.values.queueLease, 90s);
  EXPECT_EQ(set.values.queueInProgress, 64u);

  // The bound's earlier name is still read, and the current one wins.
  EXPECT_EQ(settings::Resolve(required, {{"QUEUE_WORKERS", "300"}}).values.queueInProgress, 300u);
  // The name is settled before the source: the current name in the file beats the earlier one even
  // when that is in the environment, the reverse of the usual order.
  EXPECT_EQ(settings::Resolve([&] { auto e = required; e["QUEUE_WORKERS"] = "300"; return e; }(),
                              {{"QUEUE_IN_PROGRESS", "64"}})
                .values.queueInProgress,
            64u);
}

// webhook_open is set when there is neither a key nor a secret and WEBHOOK_AUTH is not exactly
// "none". Empty values count as not given here, "None" does not waive anything, and a waiver or
// either credential, from either source, clears the flag.
TEST(Settings, WebhookIsOpenOnlyWhenWaived) {
  const struct {
    settings::Source env;
    settings::Source file;
    bool open;
  } cases[] = {
      {{}, {}, true},
      {{{"WEBHOOK_SECRET", ""}}, {{"WEBHOOK_HMAC_KEY", ""}}, true},
      {{{"WEBHOOK_AUTH", "None"}}, {}, true},
      {{{"WEBHOOK_AUTH", "none"}}, {}, false},
      {{}, {{"WEBHOOK_AUTH", "none"}}, false},
      {{{"WEBHOOK_SECRET", "s"}}, {}, false},
      {{}, {{"WEBHOOK_HMAC_KEY", "k"}}, false},
  };
  // The rows leave out the required settings, so the flag has to be worked out even when others
  // are missing.
  for (const auto& c : cases) EXPECT_EQ(settings::Resolve(c.env, c.file).webhook_open, c.open);
}

}  // namespace

namespace {

// The engine commands' settings: both or neither, an address only, limits.
TEST(Settings, EngineCommands) {
  // With neither the URL nor the token the commands are simply off, which is different from half
  // set. The limits still have their defaults then.
  const settings::Source required{
      {"TRACKING_DSN", "t"}, {"CONTACTS_DSN", "c"}, {"GATEWAY_TOKEN", "g"}, {"PARTICIPANT_JID", "p"}};
  const auto off = settings::Resolve(required, {});
  EXPECT_FALSE(off.values.EngineCommandsOn());
  EXPECT_FALSE(off.engine_half_set);
  EXPECT_EQ(off.values.engineConfirmWindow, std::chrono::seconds(60));
  EXPECT_EQ(off.values.engineStopMaxSpeedKmh, 20);
  EXPECT_EQ(off.values.engineCommandsPerHour, 10u);

  auto env = required;
  // The trailing slash is dropped from the stored URL, while the port is kept.
  env["TRACKING_API_URL"] = "https://tracking.example.com:8082/";
  env["TRACKING_API_TOKEN"] = "tok";
  env["ENGINE_CONFIRM_WINDOW"] = "2m";
  // The speed limit may be a fraction, unlike the hourly count, which must be a whole number.
  env["ENGINE_STOP_MAX_SPEED_KMH"] = "7.5";
  env["ENGINE_COMMANDS_PER_HOUR"] = "3";
  const auto on = settings::Resolve(env, {});
  EXPECT_TRUE(on.invalid.empty());
  EXPECT_TRUE(on.values.EngineCommandsOn());
  EXPECT_EQ(on.values.trackingApiURL, "https://tracking.example.com:8082");
  EXPECT_EQ(on.values.engineConfirmWindow, std::chrono::minutes(2));
  EXPECT_EQ(on.values.engineStopMaxSpeedKmh, 7.5);
  EXPECT_EQ(on.values.engineCommandsPerHour, 3u);

  // Half set, from the environment or the file.
  EXPECT_TRUE(settings::Resolve(required, {{"TRACKING_API_URL", "http://t:8082"}}).engine_half_set);
  // Half set is reported through its own flag, whichever of the two is given alone.
  EXPECT_TRUE(settings::Resolve(required, {{"TRACKING_API_TOKEN", "tok"}}).engine_half_set);

  const struct {
    const char* name;
    const char* value;
  } invalid[] = {
      {"TRACKING_API_URL", "tracking.example.com:8082"},
      {"TRACKING_API_URL", "ftp://tracking.example.com"},
      {"TRACKING_API_URL", "http://tracking.example.com/api"},
      {"TRACKING_API_URL", "http://user:pw@tracking.example.com"},
      {"TRACKING_API_URL", "http://tracking.example.com?x=1"},
      {"ENGINE_CONFIRM_WINDOW", "0s"},
      {"ENGINE_CONFIRM_WINDOW", "2h"},
      {"ENGINE_STOP_MAX_SPEED_KMH", "-1"},
      {"ENGINE_STOP_MAX_SPEED_KMH", "fast"},
      {"ENGINE_COMMANDS_PER_HOUR", "0"},
      {"ENGINE_COMMANDS_PER_HOUR", "10/h"},
  };
  for (const auto& c : invalid) {
    // Each row starts from the complete, valid setup and overwrites one value, so exactly one
    // invalid entry is expected and it must name that setting.
    auto bad = env;
    bad[c.name] = c.value;
    const auto result = settings::Resolve(bad, {});
    ASSERT_EQ(result.invalid.size(), 1u) << c.name << "=" << c.value;
    EXPECT_EQ(result.invalid[0].rfind(std::string(c.name) + ": ", 0), 0u) << result.invalid[0];
  }
}

}  // namespace
