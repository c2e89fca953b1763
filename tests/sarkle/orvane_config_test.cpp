/*
 * Checks how connection settings are read from text. NewOrvaneConfig splits credentials into user
 * and token, ParseServerURL gives scheme, host and API base path, and JoinPath cleans and joins
 * paths.
 */
#include "sarkle/orvane/config.h"

#include <gtest/gtest.h>

namespace sarkle::orvane {
namespace {

TEST(OrvaneConfigTest, CredentialsText) {
  struct Case {
    std::string credentials, user, token;
  };
  // The split is at the first colon, so pa:ss stays whole, and both parts are trimmed. Only the
  // exact word anonymous means no credentials; with a trailing blank it becomes a token.
  const std::vector<Case> cases = {
      {"admin:secret", "admin", "secret"},
      {" admin : pa:ss ", "admin", "pa:ss"},
      {"glsa_token", "", "glsa_token"},
      {" glsa_token ", "", "glsa_token"},
      {"anonymous", "", ""},
      {"anonymous ", "", "anonymous"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    OrvaneConfig cfg = NewOrvaneConfig("http://h", c.credentials);
    EXPECT_EQ(cfg.URL, "http://h");
    EXPECT_EQ(cfg.User, c.user) << c.credentials;
    EXPECT_EQ(cfg.Token, c.token) << c.credentials;
  }
}

TEST(OrvaneConfigTest, ServerURL) {
  struct Case {
    std::string url, scheme, host, base;
  };
  // User info, query and fragment are dropped. No path gives api, a bare slash gives /api, and h
  // without a scheme counts as a path.
  const std::vector<Case> cases = {
      {"https://orvane.example:3443", "https", "orvane.example:3443", "api"},
      {"https://orvane.example/", "https", "orvane.example", "/api"},
      {"HTTPS://h/orvane/", "https", "h", "/orvane/api"},
      {"http://h/orvane", "http", "h", "/orvane/api"},
      {"http://h//a/./b/../c/", "http", "h", "/a/c/api"},
      {"http://user:pw@h:80/x?q=1#f", "http", "h:80", "/x/api"},
      {"http://[::1]:3000", "http", "[::1]:3000", "api"},
      {"h", "", "", "h/api"},
      {"", "", "", "api"},
  };
  for (const auto& c : cases) {
    auto addr = ParseServerURL(c.url);
    ASSERT_TRUE(addr) << c.url;
    EXPECT_EQ(addr->Scheme, c.scheme) << c.url;
    EXPECT_EQ(addr->Host, c.host) << c.url;
    EXPECT_EQ(addr->BasePath, c.base) << c.url;
  }
  // Different syntax errors, from a non-numeric port to an unclosed bracket, share one message.
  for (const char* bad : {"http://h:port", "://h", "http://h/%zz", "http://h\n/", "http://[::1", "1http://h"}) {
    auto addr = ParseServerURL(bad);
    ASSERT_FALSE(addr) << bad;
    EXPECT_EQ(addr.error().message(), "invalid Orvane URL");
  }
}

TEST(OrvaneConfigTest, JoinPath) {
  EXPECT_EQ(JoinPath("", "api"), "api");
  EXPECT_EQ(JoinPath("/", "api"), "/api");
  EXPECT_EQ(JoinPath("/orvane/", "api"), "/orvane/api");
  // A rooted path cannot climb above its root, while a relative one keeps its leading dots.
  EXPECT_EQ(JoinPath("/../x", "api"), "/x/api");
  EXPECT_EQ(JoinPath("a/..", "api"), "api");
  EXPECT_EQ(JoinPath("../a", "api"), "../a/api");
}

}  // namespace
}  // namespace sarkle::orvane
