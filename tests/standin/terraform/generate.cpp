/*
 * Turns the import blocks in a directory's .tf files into objects read through their resource
 * definitions. ReadImports drives the work: it parses the configuration, refuses duplicate
 * targets, prepares one client per provider alias and then runs the reads on a small thread pool.
 * Each import has its own job slot, so workers store results without a lock; reads through typed
 * definitions are the exception and take turns on a mutex. Configuration errors end the run before
 * any read, while a failure of one import is reported beside the objects that succeeded.
 */
#include "generate.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/catalogue.h"
#include "hcl/hcl.h"
#include "hcl/json.h"
#include "hcl/value.h"
#include "provider/clients.h"
#include "provider/config.h"
#include "schema/schema.h"
#include "schema/typed.h"

namespace fs = std::filesystem;

namespace standin {
namespace {

core::Error fail(const std::string& text) { return core::Error(text); }

// A quoted literal as the JSON conversion gives it: template escapes still
// doubled, interpolations as "${...}".
bool isTemplate(const std::string& s) {
  // A "${" preceded by another '$' is an escape. In "$${a}" the match is at index 1 after a '$',
  // so it is literal; in "${a}" it is at index 0 and counts as a template.
  for (size_t i = s.find("${"); i != std::string::npos; i = s.find("${", i + 2))
    if (i == 0 || s[i - 1] != '$') return true;
  return false;
}

// Removes the first character of each escape, so "$${a}" becomes "${a}"; the search resumes past
// the result so it is not matched again. Test isTemplate before calling this, because afterwards
// an escaped sequence looks like a real interpolation.
std::string unescapeLiteral(std::string s) {
  for (const char* seq : {"$${", "%%{"})
    for (size_t i = s.find(seq); i != std::string::npos; i = s.find(seq, i + 2)) s.erase(i, 1);
  return s;
}

// A traversal the conversion wrapped as "${a.b}".
std::optional<std::vector<std::string>> traversalOf(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  if (!s.starts_with("${") || !s.ends_with("}")) return std::nullopt;
  // Cuts two characters in front and one behind: "${a.b}" has size 6, and substr(2, 3) is "a.b".
  // "${}" gives an empty list, not nullopt, so callers must check the size too.
  s = s.substr(2, s.size() - 3);
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, '.');) {
    if (!hcl::isIdentifier(part)) return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

core::Status readImport(const nlohmann::json& body, const std::string& file, WorkingDir& out) {
  ImportBlock block;
  // A missing argument becomes null, which traversalOf refuses, so absent and malformed addresses
  // share one error.
  auto to = traversalOf(body.value("to", nlohmann::json()));
  if (!to || to->size() != 2)
    return core::Fail(
        fail(fmt::format("Invalid import address in {}: the \"to\" argument must be a "
                         "resource address such as orvane_folder.name",
                         file)));
  block.type = (*to)[0];
  block.name = (*to)[1];
  const auto id = body.value("id", nlohmann::json());
  // The type test comes first because get<std::string>() throws on other JSON types.
  if (!id.is_string() || isTemplate(id.get<std::string>()) || id.get<std::string>().empty())
    return core::Fail(
        fail(fmt::format("Invalid import id for {}.{}: the \"id\" argument must be a "
                         "non-empty literal string",
                         block.type, block.name)));
  block.id = unescapeLiteral(id.get<std::string>());
  if (body.contains("provider")) {
    auto p = traversalOf(body["provider"]);
    if (!p || p->size() != 2 || (*p)[0] != "orvane")
      return core::Fail(fail(fmt::format("Invalid provider reference for {}.{}", block.type, block.name)));
    // Without a provider argument the alias stays empty, which clientFor takes as the default
    // configuration.
    block.provider_alias = (*p)[1];
  }
  out.imports.push_back(std::move(block));
  return {};
}

// Adds one file's blocks to `out`, which is shared by the whole directory, so duplicate provider
// aliases are caught across files as well as within one.
core::Status readFile(const fs::path& path, WorkingDir& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(fail("Failed to read file " + path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto file = hcl::parseFile(text.str(), path.filename().string());
  if (!file) return core::Fail(fail("" + file.error().message()));
  auto doc = hcl::toJSON(file->body());
  if (!doc) return core::Fail(fail("" + doc.error().message()));
  const std::string name = path.filename().string();
  if (auto it = doc->find("provider"); it != doc->end() && it->contains("orvane")) {
    for (const auto& body : (*it)["orvane"]) {
      std::string alias;
      if (body.contains("alias")) {
        if (!body["alias"].is_string() || !hcl::isIdentifier(body["alias"].get<std::string>()))
          return core::Fail(fail("Invalid provider alias in " + name));
        alias = body["alias"].get<std::string>();
      }
      // The default block has the key "", so two blocks without an alias collide here like two
      // with the same alias.
      if (out.providers.contains(alias))
        return core::Fail(fail(alias.empty() ? "Duplicate provider configuration for orvane"
                                             : "Duplicate provider configuration for orvane." + alias));
      out.providers[alias] = body;
    }
  }
  if (auto it = doc->find("import"); it != doc->end())
    for (const auto& body : *it)
      if (auto st = readImport(body, name, out); !st) return st;
  // Only the address is kept, as "type.name"; it serves to tell which import targets already have
  // configuration.
  if (auto it = doc->find("resource"); it != doc->end() && it->is_object())
    for (const auto& [type, byName] : it->items())
      for (const auto& [resourceName, bodies] : byName.items()) out.resources.push_back(type + "." + resourceName);
  return {};
}

// ---- provider settings ----------------------------------------------------

std::optional<std::string> literalString(const nlohmann::json& v) {
  // Interpolations are refused because nothing here evaluates them; providerConfig may then try
  // the state.
  if (!v.is_string() || isTemplate(v.get<std::string>())) return std::nullopt;
  return unescapeLiteral(v.get<std::string>());
}

// A provider argument that references a resource attribute ("${type.name.attr}")
// takes its value from the state, as Terraform evaluates provider configuration;
// the stand-in's state is the document "show -json" prints (STANDIN_TF_STATE_JSON).
class StateValues {
 public:
  // State is optional: an unset variable, unreadable file, invalid JSON or missing key leaves the
  // map empty, and lookups then find nothing.
  explicit StateValues(const std::map<std::string, std::string>& env) {
    auto it = env.find("STANDIN_TF_STATE_JSON");
    if (it == env.end()) return;
    std::ifstream in(it->second, std::ios::binary);
    // With exceptions off, a parse failure yields a discarded value. It is not an object, so the
    // walk below stops at its first key.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    const nlohmann::json* node = &doc;
    // Follows values.root_module.resources, so resources of child modules are not indexed. The
    // contains test is needed because operator[] on a const object requires the key to exist.
    for (const char* key : {"values", "root_module", "resources"}) {
      if (!node->is_object() || !node->contains(key)) return;
      node = &(*node)[key];
    }
    if (!node->is_array()) return;
    for (const auto& r : *node)
      if (r.is_object() && r.contains("address") && r["address"].is_string() && r.contains("values"))
        values_[r["address"].get<std::string>()] = r["values"];
  }

  // For "${orvane_stack.main.url}" this finds the resource "orvane_stack.main" and returns its
  // "url". References of another length and attributes that are not strings give nullopt.
  std::optional<std::string> Lookup(const nlohmann::json& v) const {
    auto ref = traversalOf(v);
    if (!ref || ref->size() != 3) return std::nullopt;
    auto it = values_.find((*ref)[0] + "." + (*ref)[1]);
    if (it == values_.end() || !it->second.is_object()) return std::nullopt;
    auto attr = it->second.find((*ref)[2]);
    if (attr == it->second.end() || !attr->is_string()) return std::nullopt;
    return attr->get<std::string>();
  }

 private:
  std::map<std::string, nlohmann::json> values_;
};

// Fails on the first argument with an unknown name or wrong type. Arguments absent from the block
// leave their fields as constructed, before clientFor passes the result to SetDefaults.
core::Result<provider::ProviderConfig> providerConfig(const nlohmann::json& attrs, const StateValues& state) {
  using Text = provider::StringValue provider::ProviderConfig::*;
  // Pairs each argument name with the string member it fills, so another plain string argument
  // needs just a new entry.
  static const std::pair<const char*, Text> texts[] = {
      {"url", &provider::ProviderConfig::URL},
      {"auth", &provider::ProviderConfig::Auth},
      {"tls_key", &provider::ProviderConfig::TLSKey},
      {"tls_cert", &provider::ProviderConfig::TLSCert},
      {"ca_cert", &provider::ProviderConfig::CACert},
      {"cloud_access_policy_token", &provider::ProviderConfig::CloudAccessPolicyToken},
      {"cloud_api_url", &provider::ProviderConfig::CloudAPIURL},
      {"sm_access_token", &provider::ProviderConfig::SMAccessToken},
      {"sm_url", &provider::ProviderConfig::SMURL},
      {"rotavo_access_token", &provider::ProviderConfig::RotavoAccessToken},
      {"rotavo_url", &provider::ProviderConfig::RotavoURL},
  };
  provider::ProviderConfig cfg;
  for (const auto& [key, v] : attrs.items()) {
    auto bad = [&](const char* want) {
      return core::Fail(
          fail(fmt::format("Incorrect attribute value type: the provider argument {:?} "
                           "must be {}",
                           key, want)));
    };
    // readFile has already used the alias as the map key; it is not a client setting.
    if (key == "alias") continue;
    if (auto t = std::find_if(std::begin(texts), std::end(texts), [&](const auto& e) { return key == e.first; });
        t != std::end(texts)) {
      // The literal reading is tried before the state. Headers and status codes below accept
      // literals only.
      auto s = literalString(v);
      if (!s) s = state.Lookup(v);
      if (!s) return bad("a literal string");
      cfg.*(t->second) = *s;
    } else if (key == "retries" || key == "retry_wait") {
      if (!v.is_number_integer()) return bad("a whole number");
      (key == "retries" ? cfg.Retries : cfg.RetryWait) = v.get<std::int64_t>();
    } else if (key == "insecure_skip_verify" || key == "store_dashboard_sha256") {
      if (!v.is_boolean()) return bad("a bool");
      (key == "insecure_skip_verify" ? cfg.InsecureSkipVerify : cfg.StoreDashboardSha256) = v.get<bool>();
    } else if (key == "http_headers") {
      if (!v.is_object()) return bad("a map of strings");
      std::map<std::string, provider::StringValue> headers;
      for (const auto& [name, value] : v.items()) {
        auto s = literalString(value);
        if (!s) return bad("a map of strings");
        headers[name] = *s;
      }
      cfg.HTTPHeaders = std::move(headers);
    } else if (key == "retry_status_codes") {
      if (!v.is_array()) return bad("a set of strings");
      std::vector<std::string> codes;
      for (const auto& code : v) {
        auto s = literalString(code);
        if (!s) return bad("a set of strings");
        codes.push_back(*s);
      }
      cfg.RetryStatusCodes = std::move(codes);
    } else {
      return core::Fail(
          fail(fmt::format("Unsupported argument: an argument named {:?} is not expected "
                           "in the orvane provider configuration",
                           key)));
    }
  }
  return cfg;
}

core::Result<std::shared_ptr<common::Client>> clientFor(const WorkingDir& wd, const std::string& alias,
                                                        const std::map<std::string, std::string>& env) {
  nlohmann::json attrs = nlohmann::json::object();
  // The default configuration may lack a block, leaving SetDefaults to work from empty attributes
  // and the environment. A named alias must have been declared.
  if (auto it = wd.providers.find(alias); it != wd.providers.end())
    attrs = it->second;
  else if (!alias.empty())
    return std::unexpected(fail("Provider configuration not present: orvane." + alias));
  auto cfg = providerConfig(attrs, StateValues(env));
  if (!cfg) return std::unexpected(cfg.error());
  // Reads the request's environment map, not the process environment; an unset variable and an
  // empty one look the same to SetDefaults.
  auto lookup = [&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  if (auto st = provider::SetDefaults(*cfg, lookup); !st)
    return std::unexpected(fail("Invalid provider configuration: " + st.error().message()));
  auto client = provider::CreateClients(*cfg);
  if (!client) return std::unexpected(fail("Invalid provider configuration: " + client.error().message()));
  return client;
}

// ---- reads --------------------------------------------------------------------

std::string diagnosticsText(const schema::Diagnostics& d) {
  auto err = d.ToError();
  return err ? err->message() : std::string();
}

// Typed-model resources are configured in place, so their reads run one at a time.
std::mutex typedReads;

// Handles both kinds of definition; each branch fills the same block, state and diagnostics, so
// the checks after them apply to either.
core::Result<ReadObject> readObject(const core::Context& ctx, const common::Resource& def, const ImportBlock& imp,
                                    const std::shared_ptr<common::Client>& client) {
  ReadObject object;
  object.type = imp.type;
  object.name = imp.name;
  object.import_id = imp.id;
  if (!imp.provider_alias.empty()) object.provider = "orvane." + imp.provider_alias;
  const std::string address = object.type + "." + object.name;
  // Holds the shared_ptr itself, so the client lives through the read, and an any_cast must name
  // exactly that pointer type.
  const std::any meta = client;
  std::optional<schema::Value::Map> state;
  schema::Diagnostics diags;
  if (def.Schema) {
    object.block = schema::BlockOf(*def.Schema);
    auto read = def.Schema->ImportAndRead(ctx, imp.id, meta);
    state = std::move(read.state);
    diags = std::move(read.diagnostics);
  } else if (def.PluginFrameworkSchema) {
    auto& r = *def.PluginFrameworkSchema;
    // Held from Configure to the end of the read. Releasing it earlier would let another import
    // reconfigure a shared definition with a different client midway.
    std::lock_guard lock(typedReads);
    schema::typed::ConfigureResponse configured;
    r.Configure(ctx, schema::typed::ConfigureRequest{meta}, configured);
    if (configured.Diagnostics.HasError()) return std::unexpected(fail("" + diagnosticsText(configured.Diagnostics)));
    object.block = schema::typed::BlockOf(*schema::typed::SchemaOf(ctx, r));
    auto read = schema::typed::ImportAndRead(ctx, r, imp.id);
    state = std::move(read.State);
    diags = std::move(read.Diagnostics);
  } else {
    return std::unexpected(fail("resource type " + imp.type + " has no schema"));
  }
  // Errors are tested before the missing state, so a failed read reports its own cause and not a
  // non-existent object.
  if (diags.HasError())
    return std::unexpected(
        fail(fmt::format("{}\n\n  with {},\n  importing id {:?}", diagnosticsText(diags), address, imp.id)));
  if (!state)
    return std::unexpected(
        fail(fmt::format("Cannot import non-existent remote object\n\nWhile attempting to import an existing "
                         "object to {:?}, the provider detected that no object exists with the given id. Only "
                         "pre-existing objects can be imported; check that the id is correct and that it is "
                         "associated with the provider's configured region or endpoint, or use \"terraform apply\" "
                         "to create a new remote object for this resource.",
                         address)));
  object.state = std::move(*state);
  return object;
}

bool truthy(const std::string& v) {
  // These are the spellings Go's strconv.ParseBool accepts as true; other text, such as "yes",
  // counts as false.
  static const std::set<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
  return yes.contains(v);
}

}  // namespace

core::Result<WorkingDir> ReadWorkingDir(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing, and the test after it
  // tells an early stop from a finished listing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".tf") files.push_back(it->path());
  if (ec) return std::unexpected(fail("Failed to read the configuration directory: " + ec.message()));
  // Directory order is unspecified. Sorting fixes the order of imports and which broken file is
  // reported first.
  std::sort(files.begin(), files.end());
  WorkingDir out;
  for (const auto& f : files)
    if (auto st = readFile(f, out); !st) return std::unexpected(st.error());
  return out;
}

bool Unsensitive(const std::string& dir, const std::map<std::string, std::string>& env) {
  // Either signal is enough: a false value in the environment does not cancel the marker file.
  if (auto it = env.find("TF_GENERATE_UNSENSITIVE"); it != env.end() && truthy(it->second)) return true;
  std::error_code ec;
  return fs::exists(fs::path(dir) / ".generate-make-all-fields-unsensitive", ec);
}

ReadOutcome ReadImports(const core::Context& ctx, const ReadRequest& request) {
  ReadOutcome out;
  // Set first, so the flag is filled in on the early returns too.
  out.unsensitive = Unsensitive(request.dir, request.env);
  auto wd = ReadWorkingDir(request.dir);
  if (!wd) {
    out.errors.push_back(wd.error().message());
    return out;
  }
  // Terraform refuses the whole configuration when two imports share a target.
  std::set<std::string> targets;
  for (const auto& imp : wd->imports)
    if (!targets.insert(imp.type + "." + imp.name).second) {
      out.errors.push_back(
          fmt::format("Duplicate import configuration for {:?}\n\nTo import the same "
                      "resource instance more than once, use separate import blocks in separate "
                      "configurations.",
                      imp.type + "." + imp.name));
      return out;
    }
  const std::set<std::string> configured(wd->resources.begin(), wd->resources.end());
  // Keeps failures as well as clients, so a broken provider configuration is attempted once
  // however many imports use it.
  std::map<std::string, core::Result<std::shared_ptr<common::Client>>> clients;
  // The reads to make, each with its definition and client; failures before a read keep
  // their place among the read errors.
  struct Job {
    // Points into wd->imports, which must not change while jobs exist. A null `def` marks a job
    // with nothing to read, whose `error` holds the reason.
    const ImportBlock* imp = nullptr;
    std::shared_ptr<const common::Resource> def;
    std::shared_ptr<common::Client> client;
    std::optional<core::Result<ReadObject>> result;
    std::string error;
  };
  std::vector<Job> jobs;
  for (const auto& imp : wd->imports) {
    if (request.unconfigured_only && configured.contains(imp.type + "." + imp.name)) continue;
    Job& job = jobs.emplace_back();
    job.imp = &imp;
    job.def = request.lookup ? request.lookup(imp.type) : nullptr;
    if (!job.def) {
      job.error = fmt::format(
          "Invalid resource type\n\nThe provider orvane/orvane does not support "
          "resource type {:?}.",
          imp.type);
      continue;
    }
    auto it = clients.find(imp.provider_alias);
    if (it == clients.end())
      it = clients.emplace(imp.provider_alias, clientFor(*wd, imp.provider_alias, request.env)).first;
    if (!it->second) {
      job.error = it->second.error().message();
      // Clearing the definition makes the workers skip this job, which has no client.
      job.def = nullptr;
      continue;
    }
    job.client = *it->second;
  }
  // Like Terraform, at most `parallelism` reads run at once.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each index to one worker. Since `jobs` no longer grows and each worker
    // writes to its own slot, the results need no lock.
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
      if (jobs[i].def) jobs[i].result = readObject(ctx, *jobs[i].def, *jobs[i].imp, jobs[i].client);
  };
  {
    // The calling thread works too: parallelism 10 with 3 jobs gives n = 3, so two threads are
    // started. Zero or negative parallelism counts as 1, and with no jobs the worker returns at
    // once.
    const std::size_t n = std::min<std::size_t>(std::max(request.parallelism, 1), jobs.size());
    // Each jthread joins when the pool leaves this scope, so every result is complete before the
    // loop below reads it.
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < n; ++t) pool.emplace_back(worker);
    worker();
  }
  // Walks the jobs in import order, so the order of errors does not depend on which read finished
  // first.
  for (Job& job : jobs) {
    if (!job.result)
      out.errors.push_back(std::move(job.error));
    else if (!*job.result)
      out.errors.push_back(job.result->error().message());
    else
      out.objects.push_back(std::move(**job.result));
  }
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ReadObject& a, const ReadObject& b) { return Address(a) < Address(b); });
  // A provider configuration that cannot be built is reported once.
  std::set<std::string> seen;
  // insert reports false for a text already seen, so the first copy stays in place and later ones
  // go.
  std::erase_if(out.errors, [&](const std::string& e) { return !seen.insert(e).second; });
  return out;
}

}  // namespace standin
