// The cloud definitions in process against the fake portal: a portal client
// that trusts the fake's CA, the provider data around it, and the operations
// of one resource type run as Terraform runs them.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/catalogue.h"
#include "fakes/portal/fake_portal.h"
#include "schema/schema.h"

namespace portal_session {

struct Session {
  fakes::FakePortal portal;
  std::shared_ptr<common::Client> client;
  std::any meta;
  core::Context ctx = core::Context::Background();

  // The organisation "acme", id 7 unless told otherwise.
  explicit Session(fakes::FakePortal::Options options = {.org_id = 7});
  // The requests the portal saw of one method and path, in order.
  std::vector<fakes::RecordedRequest> Seen(const std::string& method, const std::string& path) const;
};

const common::Resource& Type(const std::string& name);

// Plans a new object from the configuration and creates it.
struct Applied {
  schema::Value::Map state;
  schema::Diagnostics diags;
  std::string id;
};
Applied Create(const Session& s, const std::string& type, const schema::Value::Map& config);
Applied Create(const Session& s, const common::Resource& def, const schema::Value::Map& config);
schema::Resource::ReadResult Import(const Session& s, const std::string& type, const std::string& id);
// The configuration's validation messages, joined.
std::string Invalid(const std::string& type, const schema::Value::Map& config);

}  // namespace portal_session
