/*
 * Binds API clients to organisations and guards the resource operations that use them. An
 * organisation number comes from a resource id prefix or from the org_id attribute, and is applied
 * to a clone of the configured client, so the shared client keeps its own organisation. Listing
 * works in layers: listerFunction unpacks the untyped arguments, listerFunctionOrgResource repeats
 * a lister for each organisation, and ListerData fetches the organisation list once and shares it.
 * addValidationToSchema puts the client checks in front of a resource's operations.
 */
#include <fmt/format.h>


#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>

#include "client/orgs/orgs_client.h"
#include "client/transport_config.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"

namespace orvane {
namespace {

// A decimal signed 64-bit number, the whole text.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes no leading space or plus sign, and the end check refuses trailing text: "12"
  // gives 12, while "12a", "+12", an empty text and an overflowing number give nullopt.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Cloned because callers switch the organisation on the result; null when no API client is
// configured.
std::shared_ptr<client::OrvaneHTTPAPI> Copy(const common::Client& meta) {
  return meta.OrvaneAPI ? meta.OrvaneAPI->Clone() : nullptr;
}

// Organisation 0: the copy's own organisation; positive: switched; negative:
// left alone and reported.
OrgClient ForOrg(std::shared_ptr<client::OrvaneHTTPAPI> api, int64_t org, std::string rest) {
  // With a null client the organisation number is returned as given, so callers still have to test
  // the client.
  if (api) {
    if (org == 0) {
      org = api->OrgID();
    } else if (org > 0) {
      api->WithOrgID(org);
    }
  }
  return {std::move(api), org, std::move(rest)};
}

}  // namespace

// Organisation 3 and the value "abc" give "3:abc". A null pointer value becomes an empty text,
// leaving "3:".
std::string MakeOrgResourceID(int64_t orgID, const common::IDValue& id) {
  std::string text = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        if constexpr (std::is_same_v<T, std::string>) return v;
        if constexpr (std::is_same_v<T, const int64_t*>) return v ? std::to_string(*v) : "";
        if constexpr (std::is_same_v<T, const std::string*>) return v ? *v : "";
      },
      id.value());
  return fmt::format("{}:{}", orgID, text);
}

// Only the first colon splits, so "5:a:b" gives 5 and "a:b". If the prefix is not a number, the
// colon counts as part of the id: "a:b" gives 0 and "a:b", and ForOrg reads that 0 as the client's
// own organisation.
std::pair<int64_t, std::string> SplitOrgResourceID(std::string_view id) {
  auto colon = id.find(':');
  if (colon != std::string_view::npos) {
    if (auto org = ParseInt64(id.substr(0, colon))) return {*org, std::string(id.substr(colon + 1))};
  }
  return {0, std::string(id)};
}

// Unlike SplitOrgResourceID, a prefix that is not a number is dropped and organisation 1 is used:
// "x:7" gives 1 and "7". Without a colon the result is 0 and the whole id.
std::pair<int64_t, std::string> SplitServiceAccountID(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return {0, std::string(id)};
  if (auto org = ParseInt64(id.substr(0, colon))) return {*org, std::string(id.substr(colon + 1))};
  return {1, std::string(id.substr(colon + 1))};
}

// An empty or malformed org_id gives 0, the client's own organisation. A number beyond 64 bits is
// clamped to the nearest limit instead, so it is not mistaken for an unset one.
int64_t parseOrgID(const schema::ResourceData& d) {
  std::string s = d.GetString("org_id");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return s.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

OrgClient OAPIClientFromExistingOrgResource(const common::Client& meta, std::string_view id) {
  auto [org, rest] = SplitOrgResourceID(id);
  return ForOrg(Copy(meta), org, std::move(rest));
}

OrgClient OAPIClientFromNewOrgResource(const common::Client& meta, const schema::ResourceData& d) {
  return ForOrg(Copy(meta), parseOrgID(d), "");
}

// Works on a clone with the organisation set to 0, and returns an error rather than a null client
// when none is configured.
core::Result<std::shared_ptr<client::OrvaneHTTPAPI>> OAPIGlobalClient(const common::Client& meta) {
  auto api = Copy(meta);
  if (!api) return core::Failf("client not configured for Orvane API");
  api->WithOrgID(0);
  if (meta.OrvaneAPIConfig && !meta.OrvaneAPIConfig->APIKey.empty()) {
    return core::Failf("global scope resources cannot be managed with an API key. Use basic auth instead");
  }
  return api;
}

// ---- organisations ----

std::shared_ptr<ListerData> NewListerData(bool singleOrg) { return std::make_shared<ListerData>(singleOrg); }

// In single-organisation mode the answer is one 0 and no request is made. Otherwise the first call
// does the search with its own context and client, and its outcome, list or error, is what later
// calls on the same object get.
core::Result<std::vector<int64_t>> ListerData::OrgIDs(const core::Context& ctx, const client::OrvaneHTTPAPI& api) {
  if (singleOrg_) return std::vector<int64_t>{0};
  std::call_once(orgsInit_, [&] {
    auto global = api.Clone();
    global->WithOrgID(0);
    std::set<int64_t> seen;
    // A page that brings nothing new ends the search (an empty page, or a
    // server that answers every page alike); repeated ids are dropped.
    auto st = EveryPage([&](int64_t page) -> core::Result<bool> {
      auto resp = global->Orgs->SearchOrgs(client::orgs::NewSearchOrgsParams().WithPage(page).WithContext(ctx));
      if (!resp) return std::unexpected(resp.error());
      // Pages {1,2}, {2,3}, {3} collect 1, 2, 3: the third page adds nothing, returns false and
      // stops EveryPage.
      bool added = false;
      for (const auto& org : (*resp)->Payload) {
        if (org && seen.insert(org->ID).second) {
          orgIDs_.push_back(org->ID);
          added = true;
        }
      }
      return added;
    });
    if (!st) orgsErr_ = st.error();
  });
  // Tested outside call_once so that callers who did not run the search see its error too; ids
  // gathered before the failure are not returned.
  if (orgsErr_) return std::unexpected(*orgsErr_);
  return orgIDs_;
}

common::ResourceListIDsFunc listerFunction(OrvaneListerFunc f) {
  return [f = std::move(f)](const core::Context& ctx, const std::shared_ptr<common::Client>& client,
                            const std::any& data) -> core::Result<std::vector<std::string>> {
    // The pointer form of any_cast yields null on a type mismatch instead of throwing. The data
    // must hold exactly a shared_ptr<ListerData>, and a null one is refused as well.
    const auto* ld = std::any_cast<std::shared_ptr<ListerData>>(&data);
    if (!ld || !*ld) {
      return core::Failf("unexpected data type: {}", TypeName(data));
    }
    if (!client || !client->OrvaneAPI) return core::Failf("client not configured for Orvane API");
    // The lister receives the shared client itself, so it has to clone it before switching
    // organisation.
    return f(ctx, client->OrvaneAPI, **ld);
  };
}

// Organisations are visited one after another, each with its own clone. The first error or a
// cancelled context ends the run, and the ids collected so far are discarded.
OrvaneListerFunc listerFunctionOrgResource(OrvaneOrgResourceListerFunc f) {
  return [f = std::move(f)](const core::Context& ctx, const std::shared_ptr<client::OrvaneHTTPAPI>& api,
                            ListerData& data) -> core::Result<std::vector<std::string>> {
    auto orgs = data.OrgIDs(ctx, *api);
    if (!orgs) return std::unexpected(orgs.error());
    std::vector<std::string> ids;
    for (int64_t org : *orgs) {
      if (ctx.Err()) return std::unexpected(*ctx.Err());
      auto orgClient = api->Clone();
      orgClient->WithOrgID(org);
      auto got = f(ctx, orgClient, org);
      if (!got) return std::unexpected(got.error());
      ids.insert(ids.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    }
    return ids;
  };
}

// Pages count from 1 with no upper limit, so the callback must eventually return false or an error
// for the loop to end.
core::Status EveryPage(const std::function<core::Result<bool>(int64_t page)>& page) {
  for (int64_t n = 1;; ++n) {
    auto more = page(n);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

// ---- shared schema parts ----

std::shared_ptr<const common::ResourceID> OrgUIDFormat() {
  return common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("uid")});
}

// Changing org_id replaces the resource. An empty new value suppresses the difference, so leaving
// the attribute out does not force a replacement when the state holds an organisation.
std::shared_ptr<schema::Schema> orgIDAttribute() {
  return schema::Attr({
      .Type = schema::TypeString,
      .Optional = true,
      .ForceNew = true,
      .Description = "The Organization ID. If not set, the Org ID defined in the provider block will be used.",
      .DiffSuppressFunc = [](const std::string&, const std::string&, const std::string& newValue,
                             const schema::ResourceData&) { return newValue.empty(); },
  });
}

schema::SchemaValidateFunc folderUIDValidation() {
  return schema::validation::StringMatch("^[a-zA-Z0-9\\-\\_]+$",
                                         "folder UIDs can only be alphanumeric, dashes, or underscores");
}

// The local pointer is released on return, so the reference relies on another owner keeping the
// client alive; the static empty client stands in when there is none.
const common::Client& Meta(const std::any& meta) {
  static const common::Client empty;
  auto c = common::ClientFromProviderData(meta);
  return c ? *c : empty;
}

core::Status orvaneClientResourceValidation(const common::Client* c) {
  if (!c || !c->OrvaneAPI) {
    return core::Failf("the Orvane client is required for this resource. Set the auth and url provider attributes");
  }
  return {};
}

// An org_id that is unset, empty or "0" names no particular organisation and passes with either
// kind of authentication.
core::Status orvaneOrgIDResourceValidation(const schema::ResourceData& d, const common::Client& c) {
  auto [v, ok] = d.GetOk("org_id");
  if (!ok || !v.IsString() || v.AsString().empty() || v.AsString() == "0") return {};
  if (c.OrvaneAPIConfig && !c.OrvaneAPIConfig->APIKey.empty()) {
    return core::Failf("org_id is only supported with basic auth. API keys are already org-scoped");
  }
  return {};
}

// Wraps only the operations that are set, so an absent one stays absent. The org_id check runs on
// create alone; read, update and delete check just the client.
void addValidationToSchema(schema::Resource* r) {
  if (!r) return;
  auto wrap = [](schema::OperationFunc op, bool create) -> schema::OperationFunc {
    return [op = std::move(op), create](const core::Context& ctx, schema::ResourceData& d,
                                        const std::any& meta) -> schema::Diagnostics {
      auto c = common::ClientFromProviderData(meta);
      // Must come before the org_id check, which dereferences the client pointer.
      if (auto st = orvaneClientResourceValidation(c.get()); !st) return Diag(st.error());
      if (create) {
        if (auto st = orvaneOrgIDResourceValidation(d, *c); !st) return Diag(st.error());
      }
      return op(ctx, d, meta);
    };
  };
  if (r->ReadContext) r->ReadContext = wrap(std::move(r->ReadContext), false);
  if (r->UpdateContext) r->UpdateContext = wrap(std::move(r->UpdateContext), false);
  if (r->DeleteContext) r->DeleteContext = wrap(std::move(r->DeleteContext), false);
  if (r->CreateContext) r->CreateContext = wrap(std::move(r->CreateContext), true);
}

}  // namespace orvane
