// The typed-model data sources: one rotavo user by user name, and every user.
#include <fmt/format.h>

#include "internal.h"

namespace rotavo {
namespace {

namespace typed = schema::typed;

// Holds one user's attributes. Fields pairs each attribute name with its member, and the same
// names appear in userDataSource's schema and in the object type usersDataSource declares for its
// list, so renaming one means changing all three places.
struct userDataSourceModel {
  typed::String ID;
  typed::String Username;
  typed::String Email;
  typed::String Role;
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("username", Username);
    f("email", Email);
    f("role", Role);
  }
};

// ID is a fixed marker rather than a service identifier. Users holds one nested model per user, in
// the order the pages deliver them.
struct usersDataSourceModel {
  typed::String ID;
  std::vector<userDataSourceModel> Users;
  template <class F>
  void Fields(F&& f) {
    f("id", ID);
    f("users", Users);
  }
};

// Resolves a user name to exactly one user: zero matches and several matches both end in an error
// instead of a guess.
class userDataSource final : public basePluginFrameworkDataSource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_rotavo_user";
  }

  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    resp.Schema = typed::Schema{
        .Description = "Looks a rotavo user up by user name.",
        .Attributes = {
            {"username", {.Type = typed::StringType, .Required = true, .Description = "The username of the user."}},
            {"id", {.Type = typed::StringType, .Computed = true, .Description = "The ID of the user."}},
            {"email", {.Type = typed::StringType, .Computed = true, .Description = "The email of the user."}},
            {"role", {.Type = typed::StringType, .Computed = true, .Description = "The role of the user."}},
        }};
  }

  void Read(const core::Context& ctx, const typed::ReadDataSourceRequest& req,
            typed::ReadDataSourceResponse& resp) override {
    userDataSourceModel m;
    resp.Diagnostics.Append(req.Config.Get(ctx, m));
    if (!client) return resp.Diagnostics.AddError(noClientMessage);
    // The configured name is both the filter sent to the service and the text quoted in the two
    // match errors below.
    const std::string name = m.Username.ValueString();
    tolvapi::ListUserOptions o;
    o.Username = name;
    auto page = client->Users.ListUsers(ctx, o);
    if (!page) return resp.Diagnostics.AddError("Failed to list users", page.error().message());
    // Result entries can be empty, so the filled ones are gathered before counting. The pointers
    // refer into page->Results, so page has to outlive found.
    std::vector<const tolvapi::User*> found;
    for (const auto& u : page->Results)
      if (u) found.push_back(&*u);
    if (found.empty())
      return resp.Diagnostics.AddError("user not found", fmt::format("couldn't find a user matching: {}", name));
    if (found.size() > 1)
      return resp.Diagnostics.AddError("more than one user found",
                                       fmt::format("more than one user found matching: {}", name));
    // Username is left as the configuration gave it; the other three members come from the single
    // match.
    m.ID = typed::StringValue(found[0]->ID);
    m.Email = typed::StringValue(found[0]->Email);
    m.Role = typed::StringValue(found[0]->Role);
    // The state starts as a copy of the configuration and is then overwritten from the model,
    // which by now carries the looked-up values.
    resp.State = req.Config;
    resp.Diagnostics.Append(resp.State.Set(ctx, m));
  }
};

class usersDataSource final : public basePluginFrameworkDataSource {
 public:
  void Metadata(const core::Context&, const typed::MetadataRequest&, typed::MetadataResponse& resp) override {
    resp.TypeName = "orvane_rotavo_users";
  }

  // Both attributes are computed, so this data source takes no input. The object type has to list
  // the same four names as userDataSourceModel::Fields.
  void Schema(const core::Context&, const typed::SchemaRequest&, typed::SchemaResponse& resp) override {
    auto user = typed::ObjectOf({{"id", typed::StringType},
                                 {"username", typed::StringType},
                                 {"email", typed::StringType},
                                 {"role", typed::StringType}});
    resp.Schema = typed::Schema{.Description = "Every rotavo user.",
                                .Attributes = {
                                    {"id", {.Type = typed::StringType, .Computed = true}},
                                    {"users", {.Type = typed::ListOf(user), .Computed = true}},
                                }};
  }

  void Read(const core::Context& ctx, const typed::ReadDataSourceRequest& req,
            typed::ReadDataSourceResponse& resp) override {
    usersDataSourceModel m;
    resp.Diagnostics.Append(req.Config.Get(ctx, m));
    if (!client) return resp.Diagnostics.AddError(noClientMessage);
    m.Users.clear();
    // The callback fetches the page it is given and adds that page's users to m.Users as a side
    // effect; everyPage gets back only the paging result or the error.
    auto all = everyPage([&](std::int64_t number) -> core::Result<Page> {
      tolvapi::ListUserOptions o;
      o.Page = number;
      auto page = client->Users.ListUsers(ctx, o);
      if (!page) return core::Fail(page.error());
      // Empty entries are skipped. The braces fill the model by position, so the values must
      // follow its member order: ID, Username, Email, Role. All are strings, so a swap would still
      // compile.
      for (const auto& u : page->Results)
        if (u)
          m.Users.push_back({typed::StringValue(u->ID), typed::StringValue(u->Username), typed::StringValue(u->Email),
                             typed::StringValue(u->Role)});
      return PageOf(*page);
    });
    // A failure on a page ends the read before the state is set, so users gathered from earlier
    // pages are not stored as if they were the full list.
    if (!all) return resp.Diagnostics.AddError("Failed to list users", all.error().message());
    // The list has no identifier of its own, so a constant stands in and stays the same between
    // reads.
    m.ID = typed::StringValue("rotavo_users");
    resp.State = req.Config;
    resp.Diagnostics.Append(resp.State.Set(ctx, m));
  }
};

}  // namespace

std::shared_ptr<typed::DataSource> newUserDataSource() { return std::make_shared<userDataSource>(); }
std::shared_ptr<typed::DataSource> newUsersDataSource() { return std::make_shared<usersDataSource>(); }

}  // namespace rotavo
