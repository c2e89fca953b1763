#pragma once

// Post-processing of generated Terraform configuration. Every step works on files of one
// export's own output directory, rewrites a file only when its bytes change (keeping the
// file's mode) and returns the first error it meets, unwrapped; callers add their context.
//
// Order used by the pipeline: ReplaceNullSensitiveAttributes (after the generation plan),
// StripDefaults, AbstractDashboards (server target), WrapJSONFieldsInFunction,
// ReplaceReferences, then RedactCredentials over the whole directory (unless credentials are
// asked for or the output is Crossplane), and ConvertToCrossplane at the very end.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace hcl {
class File;
class Attribute;
class Value;
}  // namespace hcl
namespace common {
struct Resource;
}
namespace tfexec {
struct Plan;
}
namespace core {
class Context;
}
namespace generate {
struct Config;
}

namespace postprocessing {

// ---- frame ------------------------------------------------------------------------------

// Reads and parses a file for editing (positions from line 1, column 1, the path as the
// diagnostics' file name). Error-severity diagnostics fail with their combined text.
core::Result<hcl::File> ReadHCLFile(const std::filesystem::path& path);

using Step = std::function<core::Status(hcl::File&)>;

// Applies `step` to the parsed file and writes it back when, and only when, its bytes
// changed, keeping the file's mode. A failing step leaves the file as it was.
core::Status postprocessFile(const std::filesystem::path& path, const Step& step);
// The same with several steps in order on one parse of the file, written once at the end;
// the first failing step stops the others and leaves the file as it was.
core::Status postprocessFile(const std::filesystem::path& path, std::span<const Step> steps);

// ---- redaction, placeholders, default stripping -------------------------------------------

// The text that replaces credentials in provider blocks.
inline constexpr std::string_view kRedacted = "REDACTED";
// The placeholder of a required sensitive attribute.
inline constexpr std::string_view kSensitivePlaceholder = "SENSITIVE_VALUE_TO_REPLACE";

// Replaces the credentials of every top-level provider block in every "*.tf" file directly
// in `outputDir` (name order; stops at the first failing file).
core::Status RedactCredentials(const std::filesystem::path& outputDir);

// Records of the catalogue (all catalogues joined) that ReplaceNullSensitiveAttributes
// looks resource types up in.
using Catalogue = std::span<const std::shared_ptr<common::Resource>>;

// Sets every top-level attribute of a resource block whose schema marks it both sensitive
// and required to the placeholder text.
core::Status ReplaceNullSensitiveAttributes(const std::filesystem::path& resourcesFile,
                                            Catalogue catalogue);
// The step of ReplaceNullSensitiveAttributes; the catalogue must outlive it.
Step ReplaceNullSensitiveStep(Catalogue catalogue);

// Extra fields to strip: attribute name -> true (always remove) or a text (remove when the
// trimmed expression, a jsonencode call reduced by extractJSONEncode, equals it).
using ExtraFieldValue = std::variant<bool, std::string>;
using ExtraFields = std::map<std::string, ExtraFieldValue, std::less<>>;

// Removes null, "{}" and "[]" attributes, the extra fields, and nested blocks left empty
// (depth first). Top-level blocks stay.
core::Status StripDefaults(const std::filesystem::path& resourcesFile,
                           const ExtraFields& extraFields = {});

Step StripDefaultsStep(const ExtraFields& extraFields);

// "jsonencode(X)" -> X as a JSON string literal; any other text -> "".
std::string extractJSONEncode(std::string_view text);

// ---- dashboards and JSON wrapping ---------------------------------------------------------

// Moves every orvane_dashboard's config_json into "<dir>/files/<block name>.json" and
// replaces it by file("${path.module}/files/<block name>.json"). A dashboard file is never
// silently replaced: an existing file with other content fails the step.
core::Status AbstractDashboards(const std::filesystem::path& resourcesFile);
// The step on the parsed `resourcesFile`; it writes the dashboard files when it succeeds.
Step AbstractDashboardsStep(const std::filesystem::path& resourcesFile);

// Rewrites every top-level attribute whose string holds a JSON object as jsonencode({...}).
core::Status WrapJSONFieldsInFunction(const std::filesystem::path& resourcesFile);
Step WrapJSONFieldsStep();

// The attribute's quoted string decoded as a JSON object (64-bit integers exact, other numbers
// as doubles); nothing when it is not a quoted string, is a jsonencode call or holds JSON null.
core::Result<std::optional<nlohmann::json>> attributeToMap(const hcl::Attribute& attr);
// The same object as tab-indented JSON (see EncodeJSON).
core::Result<std::optional<std::string>> attributeToJSON(const hcl::Attribute& attr);

// A decoded JSON value as an HCL value (the unknown-value sentinel text gives unknown, so does
// nesting past core::kMaxNestingDepth); integers keep every digit.
hcl::Value hcl2ValueFromConfigValue(const nlohmann::json& value);

// JSON as the dashboard files are written: keys in byte order, `indent` per level (none:
// compact), ": " after keys when indented, "<", ">", "&", U+2028 and U+2029 escaped, integers
// with all their digits, other numbers in the shortest decimal form with an exponent only
// below 1e-6 or from 1e21 on. Fails past
// core::kMaxNestingDepth levels.
core::Result<std::string> EncodeJSON(const nlohmann::json& value, std::string_view indent = "\t");

// ---- references ---------------------------------------------------------------------------

// The built-in reference rules, "<type>.<attr>=<type>.<attr>" or "*.<attr>=<type>.<attr>",
// in the order in which they are tried.
std::span<const std::string_view> BuiltinReferenceRules();

// The organisations an export's objects belong to. Under a token every object is in the
// token's one organisation, however each answer spells its organisation id (the identifiers
// say 0, some answers the server's id); otherwise each planned org_id names its organisation.
enum class Organisations { kSeveral, kOne };

// Replaces literals by references to the first other planned resource whose target
// attribute has the same value, by the built-in rules followed by `extraRules`. A block
// never refers to itself, nor to a resource of another organisation. A block without a
// planned resource fails the step ("resource %s.%s not found in planned state").
core::Status ReplaceReferences(const std::filesystem::path& resourcesFile, const tfexec::Plan& plan,
                               std::span<const std::string> extraRules = {},
                               Organisations organisations = Organisations::kSeveral);
// The attributes of planned resources that ReplaceReferences reads with these extra rules:
// every attribute a rule names, and "org_id".
std::set<std::string, std::less<>> ReferencedAttributes(std::span<const std::string> extraRules = {});
// The step of ReplaceReferences; `plan` must outlive it.
Step ReplaceReferencesStep(const tfexec::Plan& plan, std::span<const std::string> extraRules = {},
                           Organisations organisations = Organisations::kSeveral);

// ---- Crossplane ---------------------------------------------------------------------------

// The API group of the Crossplane provider for Orvane objects.
inline constexpr std::string_view kCrossplaneAPIGroup = "orvane.crossplane.io";

// Replaces everything in `outputDir` by "provider.yaml" and one managed-resource manifest
// per planned resource ("<base>-<name>.yaml"). `plan` is the planned state of the finished
// configuration (getPlannedState). Two resources whose manifests would share a file name
// fail the conversion instead of one replacing the other.
core::Status ConvertToCrossplane(const std::filesystem::path& outputDir, const tfexec::Plan& plan);

// The conversion at the end of an export: reads the planned state of cfg.OutputDir with
// getPlannedState (runner cfg.Terraform) under `ctx`, then ConvertToCrossplane.
core::Status convertToCrossplane(const core::Context& ctx, const generate::Config& cfg);

// "folder_uid" -> "folderUid"; "a__b" -> "aB"; a trailing underscore stays.
std::string toCamelCase(std::string_view s);

// The forProvider object of a manifest: body keys camel-cased at every object level, texts
// holding "${" replaced by the planned value of the same key, everything else copied.
nlohmann::json forProviderMap(const nlohmann::json& body, const nlohmann::json& values);

}  // namespace postprocessing
