// Replays the fuzz target's seed corpus through the same unescape-and-decode
// path, so every build checks the inputs the fuzzer starts from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../../fuzz/webhook_path.hpp"
#include "support/paths.hpp"

namespace {

TEST(WebhookCorpus, EverySeedRuns) {
  const auto dir = support::SourceDir() / "fuzz" / "corpus" / "webhook";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_GT(fuzz::RunWebhookPath(body.str()), 0u);
    ++files;
  }
  EXPECT_GT(files, 0) << "no seeds in " << dir;
}

}  // namespace
