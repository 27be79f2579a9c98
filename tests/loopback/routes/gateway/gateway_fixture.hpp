// Shared setup for the gateway client tests: a stand-in gateway, a client
// configured for it, and a temporary working folder holding downloads/images/.
#pragma once

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/http_client/client.hpp"
#include "support/await.hpp"
#include "routes/gateway/webpost.hpp"
#include "support/fake_gateway.hpp"

namespace testing_gateway {

inline constexpr const char* kToken = "5f1c0e9a7d3b42c6a8e1f0d2b4c6e8a0";
inline constexpr const char* kParticipant = "5215500000000@s.whatsapp.net";
inline constexpr const char* kFallbackPath = "/includes/img/pngegg.png";
inline constexpr char kFallbackBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR fallback";
inline const std::string kFallbackPicture(kFallbackBytes, sizeof kFallbackBytes - 1);

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As main does before any thread exists: the exchanges then run on
    // threads that start after it.
    platform::http_client::Init();
    support::ClearProxyEnvironment();
    config.url = gateway.URL();
    config.token = kToken;
    config.participant = kParticipant;
    config.fallback_avatar_url = gateway.URL() + kFallbackPath;
    char dir[] = "/tmp/velomar-gateway-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    std::filesystem::create_directories(dir_ / "downloads" / "images");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    Answer(nullptr);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  // Runs a call to its end on the test's one event loop, which keeps the
  // client's connections from one call to the next as a service loop does.
  template <class T>
  T Run(boost::asio::awaitable<T> work) {
    return support::Await(loop_, std::move(work));
  }

  // Installs the scenario; the fallback picture is always served.
  void Answer(support::FakeGateway::Scenario scenario) {
    gateway.SetScenario([scenario](const support::GatewayRequest& r) -> std::optional<support::GatewayAnswer> {
      if (r.path == kFallbackPath) return support::GatewayAnswer{200, {{"Content-Type", "image/png"}}, kFallbackPicture, false, ""};
      if (scenario) return scenario(r);
      return std::nullopt;
    });
  }

  static std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The entries of downloads/images/.
  static std::vector<std::string> Images() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("downloads/images")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The gateway client as main builds it, on the current config.
  routes::Gateway Client() { return routes::Gateway(config, files); }

  support::FakeGateway gateway;
  routes::GatewayConfig config;
  // The threads that write downloaded pictures.
  platform::BlockingPool files{2};

 private:
  std::filesystem::path dir_;
  std::filesystem::path previous_;
  boost::asio::io_context loop_{1};
};

}  // namespace testing_gateway
