// What an avatar reply makes GetAvatar download, decided from the decoded
// reply and its text, without a gateway.
#include "routes/gateway/avatar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The two answers come from different sources. The picture follows the decoded code, which must be
// the number 200, so spacing does not matter and "200" as text does not count. The fallback
// follows the exact text "code":500 anywhere in the raw body, so 5001 and a nested 500 match while
// "code": 500 with a space does not.
TEST(AvatarReply, WhatItAsksToDownload) {
  const struct {
    const char* name;
    std::string body;
    bool picture, fallback;
  } cases[] = {
      {"200", R"({"code":200,"data":{"URL":"http://x/a.jpg"},"success":true})", true, false},
      {"200 with a space", R"({"code": 200,"data":{"URL":"http://x/a.jpg"}})", true, false},
      {"500", R"({"code":500,"data":null,"success":false})", false, true},
      {"500 with a space is not an error 500", R"({"code": 500})", false, false},
      {"500 inside data", R"({"code":404,"data":{"error":{"code":500}}})", false, true},
      {"a longer number starting with 500", R"({"code":5001})", false, true},
      {"200 and 500", R"({"code":200,"data":{"x":{"code":500}}})", true, true},
      {"not JSON but holds the text", R"(oops "code":500)", false, true},
      {"code as text", R"({"code":"200"})", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is not checked: a body that does not decode still goes on to AvatarReplyAsks,
    // where its text alone can ask for the fallback.
    const auto [avatar, err] = routes::UnmarshalAvatar(c.body);
    const routes::AvatarDownloads downloads = routes::AvatarReplyAsks(avatar, c.body);
    EXPECT_EQ(downloads.picture, c.picture);
    EXPECT_EQ(downloads.fallback, c.fallback);
  }
}

}  // namespace
