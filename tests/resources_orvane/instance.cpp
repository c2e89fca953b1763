/*
 * Builds a client through the provider's own defaults and client creation, with a lookup that
 * finds nothing, so that settings of the host cannot leak into a test.
 */
#include "instance.h"

#include <gtest/gtest.h>

#include "provider/clients.h"
#include "provider/config.h"

namespace testing_instance {

std::shared_ptr<common::Client> NewClient(const fakes::FakeOrvane& server, const std::string& auth) {
  provider::ProviderConfig cfg;
  cfg.URL = server.URL();
  cfg.Auth = auth;
  EXPECT_TRUE(provider::SetDefaults(cfg, [](std::string_view) { return std::string(); }));
  auto got = provider::CreateClients(cfg);
  EXPECT_TRUE(got) << got.error().message();
  // A failed expectation does not end this function, so the caller gets null.
  return got ? *got : nullptr;
}

}  // namespace testing_instance
