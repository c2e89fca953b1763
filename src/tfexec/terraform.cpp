/*
 * Builds Terraform command lines, runs them as child processes and turns their output or exit
 * status into results. Commands go through run, which logs the line, builds the environment and
 * hands both to RunProcess. Features tied to a Terraform version first ask compatible, which
 * relies on the version cached by Version, so the first such call starts an extra child. Init,
 * Plan and Apply discard standard output; the show commands decode it as it arrives and check the
 * format version afterwards.
 */
#include "tfexec/terraform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/context.h"
#include "core/limits.h"
#include "tfexec/process.h"
#include "tfexec/tfjson.h"

namespace tfexec {

const core::Sentinel ErrNoSuitableBinary{"no suitable terraform binary could be found"};
const core::Sentinel ErrVersionMismatch{"unexpected version"};
const core::Sentinel ErrChildFailed{"child process failed"};

namespace {

constexpr const char* kUserAgentToken = "tfexec/0.20.0";

// Stands in when no logger is set, so that run can log without a null check.
class Discard final : public Printfer {
 public:
  void Printf(std::string_view) override {}
};


// Trims each part, drops empty ones and repeats, joins with one blank.
std::string mergeUserAgent(std::initializer_list<std::string_view> parts) {
  // A linear search keeps the parts in the order given, which a set would lose: {"a", " b ", "a"}
  // gives "a b".
  std::vector<std::string> kept;
  for (auto p : parts) {
    std::string t(core::Trim(p));
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  return fmt::format("{}", fmt::join(kept, " "));
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Values Init starts from before its options are applied. Only upgrade and pluginDir can be
// changed by an option; the other fields keep these defaults.
struct InitConfig {
  bool backend = true, get = true, getPlugins = true, lock = true;
  std::string lockTimeout = "0s";
  std::vector<std::string> pluginDir;
  bool upgrade = false, verifyPlugins = true;
};

struct PlanConfig {
  std::string generateConfigOut, lockTimeout = "0s", out;
  bool lock = true;
  int parallelism = 10;
  bool refresh = true;
  std::vector<std::string> targets;
};

// Unlike the plan defaults, lockTimeout starts empty here, so Apply leaves out -lock-timeout where
// Plan sends "0s".
struct ApplyConfig {
  bool lock = true;
  std::string lockTimeout;
  int parallelism = 10;
  bool refresh = true;
  std::vector<std::string> targets;
};

// Merges several lambdas into one overload set for std::visit. An option type added to a variant
// but not handled at the visit fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Has exactly one capturing group, the version without its "v"; the inner groups are
// non-capturing. parseVersionText counts and indexes matches on that basis, so another capturing
// group here would break its checks.
const std::string kVersionPattern = R"(v?([0-9]+(?:\.[0-9]+)*(?:-[A-Za-z0-9\.]+)?))";

// Reads the plain output of "terraform version". From "Terraform v0.12.3" followed by a line "+
// provider.aws v2.1.0" it gets version 0.12.3 and providers {"aws": 2.1.0}. A missing first match
// is an error, while missing provider lines just leave the map empty.
core::Result<VersionInfo> parseVersionText(const std::string& raw) {
  const std::string text(core::Trim(raw));
  static const std::regex versionRe("Terraform " + kVersionPattern);
  static const std::regex providerRe(R"((\n\+ provider[\. ](\S+) )" + kVersionPattern + ")");
  std::smatch m;
  if (!std::regex_search(text, m, versionRe) || m.size() != 2)
    return core::Failf("unexpected number of version matches {} for {}", m.size(), text);
  VersionInfo info;
  auto v = SemVer::Parse(m[1].str());
  if (!v) return core::Fail(v.error().Wrapf("unable to parse version {}", core::Quote(m[1].str())));
  info.version = *v;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), providerRe); it != std::sregex_iterator(); ++it) {
    const std::smatch& pm = *it;
    // Four entries: the whole match, the outer group, the provider name (2) and its version (3).
    if (pm.size() != 4)
      return core::Failf("unexpected number of provider version matches {} for {}", pm.size(), text);
    auto pv = SemVer::Parse(pm[3].str());
    if (!pv) return core::Fail(pv.error().Wrapf("unable to parse provider version {}", core::Quote(pm[3].str())));
    info.providers[pm[2].str()] = *pv;
  }
  return info;
}

}  // namespace

std::uint64_t MaxShowOutputBytes() { return 16 * core::MaxAnswerBytes(); }

// Works from the text of the cause, which RunProcess sets to "exit status N" or "signal: <name>".
// "exit status 2" gives 2, and a signal fails the prefix test. A change to that wording would stop
// Plan from recognising changes.
std::optional<int> ExitCode(const core::Error& err) {
  if (!err.Is(ErrChildFailed) || !err.cause()) return std::nullopt;
  const std::string& text = err.cause()->message();
  constexpr std::string_view prefix = "exit status ";
  if (!text.starts_with(prefix)) return std::nullopt;
  return std::atoi(text.c_str() + prefix.size());
}

Terraform::Terraform(std::string workingDir, std::string execPath, Env env)
    : workingDir_(std::move(workingDir)),
      execPath_(std::move(execPath)),
      env_(std::move(env)),
      logger_(std::make_shared<Discard>()) {}

core::Result<std::shared_ptr<Terraform>> Terraform::New(const std::string& workingDir,
                                                        const std::string& execPath, Env env) {
  if (workingDir.empty()) return core::Failf("Terraform cannot be initialised with empty workdir");
  struct stat st;
  if (::stat(workingDir.c_str(), &st) != 0)
    return core::Failf("error initialising Terraform with workdir {}: stat {}: {}", workingDir, workingDir,
                       std::strerror(errno));
  if (execPath.empty()) {
    core::Error cause(
        "NewTerraform: please supply the path to a Terraform executable using execPath, e.g. using "
        "the installer of this plugin (tfexec::FindExact or tfexec::Install).");
    // The sentinel stays on the error so that callers can test for it with Is, while the message
    // also carries the advice held in the cause.
    core::Error e(ErrNoSuitableBinary);
    e = e.WithMessage(fmt::format("{}: {}", ErrNoSuitableBinary.text, cause.message()));
    e.SetCause(cause);
    return core::Fail(std::move(e));
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Terraform>(new Terraform(workingDir, execPath, std::move(env)));
}

// Null brings back the discarding logger, keeping logger_ non-null for run.
void Terraform::SetLogger(std::shared_ptr<Printfer> logger) {
  logger_ = logger ? std::move(logger) : std::make_shared<Discard>();
}

// Merges the process environment, the runner's additions and the fixed settings in a map, so a
// name occurs once and the later step wins. The fixed settings come last, which means that
// additions cannot override them.
std::vector<std::string> Terraform::BuildEnv() const {
  std::map<std::string, std::string> env;
  for (const std::string& entry : detail::ProcessEnvironment()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos)
      env[entry] = "";
    else
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The process's own values, before the additions.
  const std::string processAgent = env.contains("TF_APPEND_USER_AGENT") ? env["TF_APPEND_USER_AGENT"] : "";
  const std::string processCheckpoint = env.contains("CHECKPOINT_DISABLE") ? env["CHECKPOINT_DISABLE"] : "";
  for (const auto& [k, v] : env_) env[k] = v;
  // Leaves the variable defined even when neither source has it, then with an empty value. A value
  // from the additions stays.
  if (!env.contains("CHECKPOINT_DISABLE")) env["CHECKPOINT_DISABLE"] = processCheckpoint;
  // Built from the process's own agent, read before the additions were merged; a
  // TF_APPEND_USER_AGENT among the additions is replaced. With "x/1" in the process, the child
  // gets "x/1 tfexec/0.20.0".
  env["TF_APPEND_USER_AGENT"] = mergeUserAgent({processAgent, kUserAgentToken});
  // Emptied after the merge, so log settings from the process or the additions do not reach the
  // child.
  for (const char* name : {"TF_LOG", "TF_LOG_CORE", "TF_LOG_PATH", "TF_LOG_PROVIDER"}) env[name] = "";
  env["TF_IN_AUTOMATION"] = "1";
  // An inherited workspace name would make the child work on another workspace's state than the
  // one selected in the directory.
  env.erase("TF_WORKSPACE");
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Common path of the commands; blocks until the child is done, so `out` and whatever `read`
// captures by reference need to live only for the call.
core::Status Terraform::run(const core::Context& ctx, const std::vector<std::string>& args, std::string* out,
                            std::function<core::Status(std::istream&)> read, std::uint64_t outLimit) {
  logger_->Printf(fmt::format("[INFO] running Terraform command: {} {}", execPath_, fmt::join(args, " ")));
  // Filled by position: path, args, env, dir, out, err. The null err discards the separate copy of
  // standard error; RunProcess still puts that text into the error of a failed child.
  detail::ProcessSpec spec{execPath_, args, BuildEnv(), workingDir_, out, nullptr};
  spec.read = std::move(read);
  spec.what = args.empty() ? std::string("terraform") : "terraform " + args.front();
  // Zero keeps the default of ProcessSpec, 16 MiB.
  if (outLimit) spec.outLimit = outLimit;
  return detail::RunProcess(ctx, spec);
}

// Asks for JSON first and falls back to the plain text when the output does not parse, as with a
// Terraform that ignores -json. A child that fails is reported at once, without the fallback.
core::Result<VersionInfo> Terraform::detectVersion(const core::Context& ctx) {
  std::string out;
  if (auto st = run(ctx, {"version", "-json"}, &out); !st) return core::Fail(st.error());
  std::istringstream in(out);
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    std::string text;
    if (auto st = run(ctx, {"version"}, &text); !st) return core::Fail(st.error());
    auto info = parseVersionText(text);
    if (!info) return core::Fail(info.error().Wrap("unable to parse version"));
    return info;
  }
  VersionInfo info;
  // at and get throw on a missing or non-string member. Such a document is valid JSON of the wrong
  // shape, so it ends in an error and not in the text fallback.
  try {
    const std::string ver = doc.at("terraform_version").get<std::string>();
    auto v = SemVer::Parse(ver);
    if (!v) return core::Fail(v.error().Wrapf("unable to parse version {}", core::Quote(ver)));
    info.version = *v;
    // Absent or null selections are accepted and leave the provider map empty.
    if (auto it = doc.find("provider_selections"); it != doc.end() && !it->is_null()) {
      for (const auto& [name, pv] : it->items()) {
        const std::string text = pv.get<std::string>();
        auto parsed = SemVer::Parse(text);
        if (!parsed)
          return core::Fail(parsed.error().Wrapf("unable to parse {} version {}", core::Quote(name), core::Quote(text)));
        info.providers[name] = *parsed;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("{}", e.what());
  }
  return info;
}

core::Result<VersionInfo> Terraform::Version(const core::Context& ctx, bool skipCache) {
  // Held while the child runs, so concurrent callers wait and share one answer instead of starting
  // a child each.
  std::lock_guard lock(versionLock_);
  if (!execVersion_ || skipCache) {
    // Cleared before the query, so that a failure leaves no old version behind and the next call
    // asks again.
    execVersion_.reset();
    auto info = detectVersion(ctx);
    if (!info) return core::Fail(info.error());
    execVersion_ = std::move(*info);
  }
  return *execVersion_;
}

// Succeeds when the version lies in [minInclusive, maxExclusive); an absent bound is open. The
// version is queried before the bounds are looked at, so a failed query is returned even with no
// bounds.
core::Status Terraform::compatible(const core::Context& ctx, const std::optional<SemVer>& minInclusive,
                                   const std::optional<SemVer>& maxExclusive) {
  auto info = Version(ctx, false);
  if (!info) return core::Fail(info.error());
  if (!minInclusive && !maxExclusive) return core::Ok();
  // Compares numbers without pre-releases: with a minimum of 1.5.0, 1.5.0-beta1 passes, though
  // plain precedence would put it below.
  const SemVer actual = info->version.Core();
  if ((minInclusive && actual < minInclusive->Core()) || (maxExclusive && actual >= maxExclusive->Core())) {
    core::Error e(ErrVersionMismatch);
    return core::Fail(e.WithMessage(fmt::format("unexpected version {} (min: {}, max: {})", info->version.String(),
                                                minInclusive ? minInclusive->String() : "-",
                                                maxExclusive ? maxExclusive->String() : "-")));
  }
  return core::Ok();
}

core::Status Terraform::Init(const core::Context& ctx, std::initializer_list<InitOption> opts) {
  InitConfig c;
  for (const auto& o : opts)
    std::visit(Overloaded{[&](const UpgradeOption& u) { c.upgrade = u.upgrade; },
                          [&](const PluginDirOption& p) { c.pluginDir.push_back(p.pluginDir); }},
               o);
  // 0.14.11 gives true, 0.15.0 and 0.15.0-beta1 give false. A failed version query also gives
  // false, and the command is then built without the flags reserved for older versions.
  const bool pre015 = compatible(ctx, std::nullopt, SemVer::Must("0.15.0")).has_value();
  std::vector<std::string> args{"init", "-no-color", "-input=false"};
  if (pre015 && !c.lockTimeout.empty()) args.push_back("-lock-timeout=" + c.lockTimeout);
  args.push_back(fmt::format("-backend={}", flag(c.backend)));
  args.push_back(fmt::format("-get={}", flag(c.get)));
  args.push_back(fmt::format("-upgrade={}", flag(c.upgrade)));
  if (pre015) {
    args.push_back(fmt::format("-lock={}", flag(c.lock)));
    args.push_back(fmt::format("-get-plugins={}", flag(c.getPlugins)));
    args.push_back(fmt::format("-verify-plugins={}", flag(c.verifyPlugins)));
  }
  for (const auto& d : c.pluginDir) args.push_back("-plugin-dir=" + d);
  return run(ctx, args, nullptr);
}

core::Result<bool> Terraform::Plan(const core::Context& ctx, std::initializer_list<PlanOption> opts) {
  PlanConfig c;
  for (const auto& o : opts)
    std::visit(Overloaded{[&](const TargetOption& t) { c.targets.push_back(t.target); },
                          [&](const OutOption& p) { c.out = p.path; },
                          [&](const GenerateConfigOutOption& g) { c.generateConfigOut = g.generateConfigOut; }},
               o);
  // With -detailed-exitcode, Terraform exits with 0 for no changes, 1 for an error and 2 for
  // changes. The return value of Plan depends on this flag.
  std::vector<std::string> args{"plan", "-no-color", "-input=false", "-detailed-exitcode"};
  // The version is checked just when this option is used, so other plans need no version query.
  if (!c.generateConfigOut.empty()) {
    if (auto st = compatible(ctx, SemVer::Must("1.5.0"), std::nullopt); !st)
      return core::Fail(st.error().Wrap("generate-config-out option was introduced in Terraform 1.5.0"));
    args.push_back("-generate-config-out=" + c.generateConfigOut);
  }
  if (!c.lockTimeout.empty()) args.push_back("-lock-timeout=" + c.lockTimeout);
  if (!c.out.empty()) args.push_back("-out=" + c.out);
  args.push_back(fmt::format("-lock={}", flag(c.lock)));
  args.push_back(fmt::format("-parallelism={}", c.parallelism));
  args.push_back(fmt::format("-refresh={}", flag(c.refresh)));
  for (const auto& t : c.targets) args.push_back("-target=" + t);
  auto st = run(ctx, args, nullptr);
  // Exit 2 arrives from run as a failure and is turned into true here. Exit 1, a signal or a
  // failed start has no code 2 and goes back as the error.
  if (st) return false;
  if (ExitCode(st.error()) == 2) return true;
  return core::Fail(st.error());
}

core::Status Terraform::Apply(const core::Context& ctx, std::initializer_list<ApplyOption> opts) {
  ApplyConfig c;
  for (const auto& o : opts) std::visit([&](const TargetOption& t) { c.targets.push_back(t.target); }, o);
  // With -input=false nobody can answer the approval prompt, hence -auto-approve.
  std::vector<std::string> args{"apply", "-no-color", "-auto-approve", "-input=false"};
  if (!c.lockTimeout.empty()) args.push_back("-lock-timeout=" + c.lockTimeout);
  args.push_back(fmt::format("-lock={}", flag(c.lock)));
  args.push_back(fmt::format("-parallelism={}", c.parallelism));
  args.push_back(fmt::format("-refresh={}", flag(c.refresh)));
  for (const auto& t : c.targets) args.push_back("-target=" + t);
  return run(ctx, args, nullptr);
}

core::Result<State> Terraform::Show(const core::Context& ctx) {
  if (auto st = compatible(ctx, SemVer::Must("0.12.0"), std::nullopt); !st)
    return core::Fail(st.error().Wrap("terraform show -json was added in 0.12.0"));
  std::optional<State> state;
  // Runs inside run, while the child's output arrives, and leaves the decoded state in the local
  // above.
  auto read = [&](std::istream& in) -> core::Status {
    auto s = State::Read(in);
    if (!s) return core::Fail(s.error());
    state = std::move(*s);
    return core::Ok();
  };
  // The raised limit replaces the 16 MiB default, which a large state could exceed.
  if (auto st = run(ctx, {"show", "-json", "-no-color"}, nullptr, read, MaxShowOutputBytes()); !st)
    return core::Fail(st.error());
  // A successful run means that `read` succeeded too, so the optional holds a value. The format
  // version is checked now because State::Read does not look at it.
  if (auto st = state->Validate(); !st) return core::Fail(st.error());
  return std::move(*state);
}

core::Result<tfexec::Plan> Terraform::ShowPlanFile(const core::Context& ctx, const std::string& planPath,
                                                   const AttributeSet* attributes) {
  if (auto st = compatible(ctx, SemVer::Must("0.12.0"), std::nullopt); !st)
    return core::Fail(st.error().Wrap("terraform show -json was added in 0.12.0"));
  // Without a path, the same command would print the state and not a plan. A relative path is
  // resolved by the child, which runs in workingDir_.
  if (planPath.empty()) return core::Failf("planPath cannot be blank: use Show() if not passing planPath");
  std::optional<tfexec::Plan> plan;
  auto read = [&](std::istream& in) -> core::Status {
    // A null `attributes` keeps the resource values whole; otherwise the set must outlive the
    // call, as the parser holds a pointer to it.
    auto p = tfexec::Plan::Read(in, attributes);
    if (!p) return core::Fail(p.error());
    plan = std::move(*p);
    return core::Ok();
  };
  if (auto st = run(ctx, {"show", "-json", "-no-color", planPath}, nullptr, read, MaxShowOutputBytes()); !st)
    return core::Fail(st.error());
  if (auto st = plan->Validate(); !st) return core::Fail(st.error());
  return std::move(*plan);
}

}  // namespace tfexec
