// The two permission frameworks of the server resources: a resource that owns
// a whole permission list of one object, and an item that owns one entry.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>

#include "common/catalogue.h"
#include "common/resource_id.h"
#include "resources/orvane/framework.h"
#include "schema/schema.h"
#include "schema/typed.h"

namespace models {
struct SetResourcePermissionCommand;
}

namespace orvane {

// A whole-set permission resource: every managed, non-inherited entry of the
// object is owned by it.
struct resourcePermissionsHelper {
  std::string resourceType;   // access-control resource name ("serviceaccounts")
  std::string roleAttribute;  // the basic-role attribute of a block, or empty
  // The object's id as the access-control API names it.
  std::function<core::Result<std::string>(const core::Context&, schema::ResourceData&, const std::any& meta)>
      getResource;

  // `org_id` and the `permissions` set.
  void addCommonSchemaAttributes(schema::SchemaMap& attrs) const;
  schema::Diagnostics updatePermissions(const core::Context& ctx, schema::ResourceData& d, const std::any& meta) const;
  schema::Diagnostics readPermissions(const core::Context& ctx, schema::ResourceData& d, const std::any& meta) const;
  schema::Diagnostics deletePermissions(const core::Context& ctx, schema::ResourceData& d, const std::any& meta) const;
};

// Makes the server's entries of the object equal to `wanted`: unwanted managed,
// non-inherited entries are cleared and missing ones added, in one request.
core::Status updateResourcePermissions(
    const core::Context& ctx, client::OrvaneHTTPAPI& api, const std::string& resourceType,
    const std::string& resourceID, const std::vector<std::shared_ptr<models::SetResourcePermissionCommand>>& wanted);

struct resourcePermissionItemBaseModel {
  schema::typed::String ID{}, OrgID{}, Role{}, Team{}, User{}, Permission{};
  std::string ResourceID{};
};

// Tells whether the object of an item exists: the API's error, or nothing.
using permissionTargetQuery =
    std::function<core::Status(const core::Context&, client::OrvaneHTTPAPI&, const std::string&)>;

// The base of one permission entry of an object.
class resourcePermissionBase : public basePluginFrameworkResource {
 public:
  std::string resourceType;  // set by the registry
  std::shared_ptr<const common::ResourceID> idFormat;

 protected:
  // `id`, `org_id`, `role`, `team`, `user`, `permission`.
  void addInSchemaAttributes(std::map<std::string, schema::typed::Attribute>& attrs) const;
  // The entry the identifier names; nothing when the object or the entry is gone.
  std::optional<resourcePermissionItemBaseModel> readItem(const core::Context& ctx, const std::string& id,
                                                          const permissionTargetQuery& exists,
                                                          schema::Diagnostics& diags) const;
  // Writes the model's permission for its holder (empty: removes the entry).
  schema::Diagnostics writeItem(const core::Context& ctx, const std::string& resourceID,
                                resourcePermissionItemBaseModel& model) const;
};

// A whole-set permission resource over `helper`: the parent attributes, then
// `org_id` and `permissions`, with create, read, update, delete and import.
std::shared_ptr<schema::Resource> newPermissionsResource(std::shared_ptr<const resourcePermissionsHelper> helper,
                                                         std::string description, schema::SchemaMap parent);

// One kind of permission item.
struct permissionItemKind {
  std::string type;               // "orvane_folder_permission_item"
  std::string parent;             // "folder_uid"
  std::string parentDescription;  // "The UID of the folder."
  std::string description;
  permissionTargetQuery query;
  bool roles = true;        // whether a basic role can hold the permission
  bool orgScopedParent = false;  // the parent may carry an organisation prefix without a change
  // The parent stays as configured and in the state; only an import takes the
  // identifier's.
  bool keepParent = false;
};

// The typed-model record of an item kind, its identifier the organisation,
// `idField`, the target type and the target.
std::shared_ptr<common::Resource> newPermissionItem(permissionItemKind kind, common::ResourceCategory category,
                                                    const std::string& resourceType, const std::string& idField);

}  // namespace orvane
