// Settings: environment over file over defaults, and the required ones.
#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace {

TEST(Settings, EnvironmentWinsOverFileOverDefaults) {
  const auto file = settings::ParseEnvFile(
      "# deployment\n"
      "TRACKING_DSN=zel:p@ss:w@tcp(10.0.0.5:3306)/zel?timeout=40s\n"
      "export CONTACTS_DSN=\"c:x@tcp(localhost:3306)/contactos?timeout=40s\"\n"
      "\n"
      "GATEWAY_TOKEN = from-file\n"
      "not a setting line\n");
  const settings::Source env{{"GATEWAY_TOKEN", "from-env"}, {"PARTICIPANT_JID", "1@s.whatsapp.net"}};
  const auto result = settings::Resolve(env, file);
  EXPECT_TRUE(result.missing.empty());
  EXPECT_EQ(result.values.trackingDSN, "zel:p@ss:w@tcp(10.0.0.5:3306)/zel?timeout=40s");
  EXPECT_EQ(result.values.contactsDSN, "c:x@tcp(localhost:3306)/contactos?timeout=40s");
  EXPECT_EQ(result.values.gatewayToken, "from-env");
  EXPECT_EQ(result.values.gatewayURL, "http://localhost:8080");
  EXPECT_EQ(result.values.fallbackAvatarURL, "http://localhost:8081/includes/img/pngegg.png");
  EXPECT_EQ(result.values.mapsSearchURL, "https://www.google.com");
  EXPECT_EQ(result.values.webhookSecret, "");
}

TEST(Settings, EveryMissingRequiredSettingIsNamed) {
  const auto result = settings::Resolve({{"GATEWAY_TOKEN", ""}}, {});
  // An empty value counts as given: the operator set it on purpose.
  EXPECT_EQ(result.missing, (std::vector<std::string>{"TRACKING_DSN", "CONTACTS_DSN", "PARTICIPANT_JID"}));
}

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
  for (const auto& c : cases) EXPECT_EQ(settings::Resolve(c.env, c.file).webhook_open, c.open);
}

}  // namespace
