/*
 * Replaces a directory of Terraform configuration with one YAML manifest per planned resource and
 * a provider document. The configuration is first turned into JSON, and its resource bodies are
 * read into memory, keyed by type and block name. As each entry is read it is deleted, so after
 * that point the data exists only in memory and in the plan. Names are then settled for all
 * resources together, and each manifest joins a planned resource with the body found under the
 * same type and name.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "generate/postprocessing/files.h"
#include "generate/postprocessing/postprocessing.h"
#include "generate/postprocessing/yaml.h"
#include "generate/tfjson.h"
#include "tfexec/tfjson.h"

namespace postprocessing {
namespace fs = std::filesystem;

namespace {

// Serves as the name of the provider document and as the reference in every resource manifest. The
// two must stay equal for the reference to resolve.
constexpr std::string_view kProviderConfigName = "orvane-provider";

struct Family {
  std::string_view label;
  std::string base;
};

// Splits a resource type into its API group label and the rest of its name. "orvane_cloud_stack"
// gives "cloud" and "stack", "orvane_rule_group" gives "alerting" and "rule_group", and
// "orvane_folder" falls through to "oss" and "folder". For the slo family just "orvane_" is cut,
// so the type "orvane_slo" keeps the base "slo" rather than an empty one.
Family familyOf(std::string_view type) {
  auto without = [&](std::string_view prefix) {
    return std::string(type.starts_with(prefix) ? type.substr(prefix.size()) : type);
  };
  // These types are compared whole, not by prefix: a longer type that merely starts with one of
  // them ends up in "oss".
  static constexpr std::string_view kAlerting[] = {"orvane_contact_point", "orvane_notification_policy",
                                                   "orvane_mute_timing", "orvane_message_template",
                                                   "orvane_rule_group"};
  if (type.starts_with("orvane_cloud")) return {"cloud", without("orvane_cloud_")};
  if (type.starts_with("orvane_synthetic_monitoring")) return {"sm", without("orvane_synthetic_monitoring_")};
  if (type.starts_with("orvane_slo")) return {"slo", without("orvane_")};
  if (std::find(std::begin(kAlerting), std::end(kAlerting), type) != std::end(kAlerting))
    return {"alerting", without("orvane_")};
  return {"oss", without("orvane_")};
}

std::string hyphenated(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Truncates a file that already exists. The mode applies when the file is created.
core::Status writeManifest(const fs::path& path, std::string_view content, unsigned mode) {
  return detail::writeFile(path, content, O_CREAT | O_TRUNC, mode);
}

using Bodies = std::map<std::string, std::map<std::string, nlohmann::json>>;

// Records the bodies of the `resource` object of one JSON configuration file.
void collectBodies(const nlohmann::json& doc, Bodies& bodies) {
  // A document {"resource": {"orvane_folder": {"a": [{...}]}}} stores the list under
  // "orvane_folder" and "a". A file without a resource object adds nothing, and a block seen again
  // in a later file replaces the earlier one.
  auto resource = doc.find("resource");
  if (resource == doc.end() || !resource->is_object()) return;
  for (const auto& [type, blocks] : resource->items()) {
    if (!blocks.is_object()) continue;
    for (const auto& [name, list] : blocks.items()) bodies[type][name] = list;
  }
}

// What identifies one managed resource among the manifests.
struct ManifestName {
  Family family;
  std::string kind;
  std::string document;  // metadata.name
  std::string file;
};

// The family label is not part of the file name. "orvane_cloud_x" and "orvane_x" with block "a"
// both give "x-a.yaml" although their API groups differ, which is why nameManifests tracks files
// separately from documents.
std::string manifestFile(const Family& family, std::string_view document) {
  return fmt::format("{}-{}.yaml", hyphenated(family.base), document);
}

// The manifest names of the planned resources, in their order: the document name is the
// block name without one leading "_", hyphenated. Where two resources would share a document
// (same group and kind) or a file, the first keeps the name and later ones get "-2", "-3", ...
// (as their block names would get "_2", "_3", ...), skipping every name that another
// resource has by the rule.
std::vector<ManifestName> nameManifests(const std::vector<tfexec::StateResource>& resources) {
  std::vector<ManifestName> out;
  out.reserve(resources.size());
  auto documentKey = [](const ManifestName& m, std::string_view document) {
    return fmt::format("{}\n{}\n{}", m.family.label, m.kind, document);
  };
  // The first pass records the name each resource has by the rule, before any suffix is given out.
  // The second pass can then avoid a name that belongs to a resource further down the list.
  std::set<std::string> plainDocuments, plainFiles;
  for (const auto& r : resources) {
    ManifestName m{familyOf(r.Type), {}, {}, {}};
    m.kind = toCamelCase(m.family.base);
    if (!m.kind.empty() && m.kind[0] >= 'a' && m.kind[0] <= 'z') m.kind[0] = static_cast<char>(m.kind[0] - 'a' + 'A');
    std::string_view block = r.Name;
    // Just one underscore goes: "_1abc" becomes "1abc", while "__a" becomes "_a" and is then
    // hyphenated to "-a".
    if (block.starts_with('_')) block.remove_prefix(1);
    m.document = hyphenated(block);
    m.file = manifestFile(m.family, m.document);
    plainDocuments.insert(documentKey(m, m.document));
    plainFiles.insert(m.file);
    out.push_back(std::move(m));
  }
  // provider.yaml is reserved for the provider document, which is written to the same directory.
  std::set<std::string> documents, files{"provider.yaml"};
  for (auto& m : out) {
    if (!documents.contains(documentKey(m, m.document)) && !files.contains(m.file)) {
      documents.insert(documentKey(m, m.document));
      files.insert(m.file);
      continue;
    }
    // Take the folders "_a", "a" and "a_2". The first gets the document "a", and the second
    // collides with it. It cannot use "a-2", which the third has by the rule, so it becomes "a-3".
    // The third then keeps "a-2".
    for (int n = 2;; ++n) {
      std::string document = fmt::format("{}-{}", m.document, n);
      std::string key = documentKey(m, document);
      std::string file = manifestFile(m.family, document);
      if (plainDocuments.contains(key) || documents.contains(key) || plainFiles.contains(file) || files.contains(file))
        continue;
      documents.insert(std::move(key));
      files.insert(file);
      m.document = std::move(document);
      m.file = std::move(file);
      break;
    }
  }
  return out;
}

// The ordered JSON type keeps the keys in the order written here. The document names the Secret
// that holds the credentials and contains no credential values itself.
nlohmann::ordered_json providerDocument() {
  std::string name(kProviderConfigName);
  return {
      {"apiVersion", fmt::format("{}/v1beta1", kCrossplaneAPIGroup)},
      {"kind", "ProviderConfig"},
      {"metadata", {{"name", name}}},
      {"spec", {{"credentials",
                 {{"source", "Secret"},
                  {"secretRef", {{"namespace", "crossplane"}, {"name", name}, {"key", "credentials"}}}}}}},
  };
}

}  // namespace

core::Status ConvertToCrossplane(const fs::path& outputDir, const tfexec::Plan& plan) {
  if (auto st = generate::convertToTFJSON(outputDir); !st) return st;

  // The entries are listed completely before the first is removed, since changing a directory
  // during iteration may or may not show in the iterator. Sorting makes the outcome repeatable
  // when two files define the same block: the last by name wins.
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(outputDir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return core::Fail(core::Error::Format("read directory {}: {}", outputDir.string(), ec.message()));
  std::sort(entries.begin(), entries.end());

  Bodies bodies;
  for (const auto& path : entries) {
    if (path.filename().string().ends_with(".json")) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return core::Fail(detail::sysError("open", path, errno));
      nlohmann::json doc;
      try {
        in >> doc;  // the first JSON value of the file
      } catch (const nlohmann::json::exception& e) {
        return core::Failf("decode {}: {}", path.string(), e.what());
      }
      collectBodies(doc, bodies);
    }
    // Removes every entry, subdirectories and files that are not JSON included. A failure from
    // here on does not bring back what was already deleted.
    fs::remove_all(path, ec);
    if (ec) return core::Fail(core::Error::Format("remove {}: {}", path.string(), ec.message()));
  }

  auto provider = core::WriteYAML(providerDocument(), yaml::kManifestStyle);
  if (!provider) return core::Fail(provider.error().Wrap("provider.yaml"));
  if (auto st = writeManifest(outputDir / "provider.yaml", *provider, 0666); !st) return st;

  // A plan without planned values yields provider.yaml alone. The empty list is static because
  // `resources` is a reference and must outlive this statement.
  static const std::vector<tfexec::StateResource> kNone;
  const auto& resources = plan.PlannedValues ? plan.PlannedValues->RootModule.Resources : kNone;
  // Both lists share their order: names[i] belongs to resources[i].
  const std::vector<ManifestName> names = nameManifests(resources);
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    const ManifestName& name = names[i];

    auto fail = [&](const core::Error& e) { return core::Fail(e.Wrapf("{}.{}", r.Type, r.Name)); };
    // Stays null when the planned values have no "id", and the annotation is then written as null.
    nlohmann::ordered_json externalName;
    if (auto id = r.AttributeValues.find("id"); id != r.AttributeValues.end()) {
      auto converted = yaml::FromJSON(*id);
      if (!converted) return fail(converted.error());
      externalName = std::move(*converted);
    }

    // The body stays an empty object when the configuration has no block of this type and name.
    // Otherwise the first element of its list is used, as in [{...}].
    nlohmann::json body = nlohmann::json::object();
    if (auto t = bodies.find(r.Type); t != bodies.end())
      if (auto b = t->second.find(r.Name); b != t->second.end() && b->second.is_array() && !b->second.empty())
        body = b->second.front();

    auto forProvider = yaml::FromJSON(forProviderMap(body, r.AttributeValues));
    if (!forProvider) return fail(forProvider.error());
    nlohmann::ordered_json doc = {
        {"apiVersion", fmt::format("{}.{}/v1alpha1", name.family.label, kCrossplaneAPIGroup)},
        {"kind", name.kind},
        {"metadata", {{"name", name.document}, {"annotations", {{"crossplane.io/external-name", std::move(externalName)}}}}},
        {"spec", {{"forProvider", std::move(*forProvider)}, {"providerConfigRef", {{"name", kProviderConfigName}}}}},
    };
    auto manifest = core::WriteYAML(doc, yaml::kManifestStyle);
    if (!manifest) return fail(manifest.error());

    const std::string& fileName = name.file;
    // A slash would place the file outside the flat output directory, and a NUL byte would cut the
    // path short in the system call.
    if (fileName.find('/') != std::string::npos || fileName.find('\0') != std::string::npos)
      return core::Failf("invalid manifest file name {:?}", fileName);
    // The generated configuration's values, sensitive ones in clear: private like it.
    if (auto st = writeManifest(outputDir / fileName, *manifest, 0600); !st) return st;
  }
  return core::Ok();
}

}  // namespace postprocessing
