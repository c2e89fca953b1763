// The stateful fake instance, and a provider client of its server.
#pragma once

#include <memory>
#include <string>

#include "common/catalogue.h"
#include "fakes/orvane/instance.h"

namespace testing_instance {

// Provider client of the server: "admin:admin" (basic) or a token.
std::shared_ptr<common::Client> NewClient(const fakes::FakeOrvane& server, const std::string& auth = "admin:admin");

}  // namespace testing_instance
