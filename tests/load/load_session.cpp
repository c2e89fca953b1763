/*
 * Launches the plugin, sends it export calls for several organisations at once and judges the
 * answers and the process. Populate loads the fake instance with organisations whose object names
 * and credentials carry their number, and CheckIsolation later looks for those same strings in an
 * answer. Plugin.Start must succeed before its channel can be passed to Generate, which collects
 * one Call per requested organisation. Measure stands apart from the calls and reads a process's
 * resources from /proc.
 */
#include "load_session.h"

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "backend.grpc.pb.h"
#include "core/limits.h"
#include "core/yaml.h"
#include "hcl/hcl.h"
#include "hcl/json.h"
#include "plugin_session.h"

namespace load {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

const char* const kOwnObjects[] = {"ops", "db", "nodes", "pg", "home", "cpu", "prom"};

// Every text of a JSON value, its keys included; a text that is itself a JSON
// object or list (a model kept as text) is read as well.
core::Status CollectTexts(const json& v, std::set<std::string>& texts, const core::DepthGuard& parent) {
  // The guard builds on the caller's, so JSON found inside a text counts towards the same nesting
  // limit as the file around it.
  core::DepthGuard g(parent);
  if (!g) return core::Fail(core::DepthError("a file of the answer"));
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    texts.insert(s);
    // A text that is too deep or does not parse, such as "{{name}}", is no error here: it has
    // already been added as a plain text.
    if ((s.starts_with('{') || s.starts_with('[')) && core::CheckJSONDepth(s, "a text of the answer")) {
      const json inner = json::parse(s, nullptr, false);
      if (!inner.is_discarded()) return CollectTexts(inner, texts, g);
    }
    return core::Ok();
  }
  if (v.is_object())
    for (const auto& [k, m] : v.items()) {
      texts.insert(k);
      if (auto st = CollectTexts(m, texts, g); !st) return st;
    }
  if (v.is_array())
    for (const auto& m : v)
      if (auto st = CollectTexts(m, texts, g); !st) return st;
  return core::Ok();
}

// The texts of one answered file, read by its format: HCL (".tf", as its JSON
// form), JSON (".json", ".tf.json") or YAML documents (".yaml").
core::Status ReadTexts(const std::string& name, const std::string& content, std::set<std::string>& texts) {
  std::vector<json> values;
  if (name.ends_with(".tf")) {
    // Parsing keeps comments out and strings whole: a line `# "db-o01"` adds nothing, and "copy of
    // cpu-o01" is not the text "cpu-o01".
    auto file = hcl::parseFile(content, name);
    if (!file) return core::Fail(file.error());
    auto value = hcl::toJSON(file->body());
    if (!value) return core::Fail(value.error());
    values.push_back(std::move(*value));
  } else if (name.ends_with(".json")) {
    if (auto st = core::CheckJSONDepth(content, name); !st) return st;
    json value = json::parse(content, nullptr, false);
    if (value.is_discarded()) return core::Fail(core::Error("not JSON"));
    values.push_back(std::move(value));
  } else if (name.ends_with(".yaml")) {
    auto docs = core::ReadYAML(content, name);
    if (!docs) return core::Fail(docs.error());
    values = std::move(*docs);
  } else {
    return core::Fail(core::Error("a file of no known format"));
  }
  for (const json& v : values)
    if (auto st = CollectTexts(v, texts, core::DepthGuard()); !st) return st;
  return core::Ok();
}

Call GenerateOne(const std::shared_ptr<grpc::Channel>& channel, const std::string& url, int org,
                 const std::string& format) {
  pluginv2::CallResourceRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_pluginid("orvane-stockwright-app");
  pc->set_orgid(org);
  auto* s = pc->mutable_appinstancesettings();
  s->set_jsondata(json{{"orvaneUrl", url}}.dump());
  (*s->mutable_decryptedsecurejsondata())["orvaneAuth"] = Token(org);
  // The same for repeated calls of one organisation and different between organisations: 1002 for
  // organisation 2.
  s->set_lastupdatedms(1000 + org);
  req.set_method("POST");
  req.set_path("generate");
  req.set_url("/generate");
  req.set_body(json{{"outputFormat", format}}.dump());

  Call call;
  call.org = org;
  grpc::ClientContext ctx;
  // Bounds the read loop below: if the plugin hangs, Read returns false and Finish reports the
  // deadline.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  const auto start = std::chrono::steady_clock::now();
  auto reader = pluginv2::Resource::NewStub(channel)->CallResource(&ctx, req);
  pluginv2::CallResourceResponse resp;
  bool first = true;
  // The answer may come in several messages. The status is taken from the first and the bodies are
  // joined in order; without a message the status stays 0.
  while (reader->Read(&resp)) {
    if (first) call.status = resp.code();
    first = false;
    call.body += resp.body();
  }
  grpc::Status st = reader->Finish();
  call.took = std::chrono::steady_clock::now() - start;
  call.grpcCode = st.error_code();
  call.grpcMessage = st.error_message();
  return call;
}

}  // namespace

// The padding gives markers up to 99 the same length, so none is part of another. CheckIsolation
// searches by substring and needs this: a plain "o1" would also be found in "o10".
std::string Marker(int org) { return fmt::format("o{:02}", org); }
std::string Token(int org) { return fmt::format("load-token-{:02}-Zq8", org); }
std::string SecureValue(int org) { return "ds-s3cr3t-" + Marker(org); }

void Populate(testing_instance::Instance& instance, int orgs) {
  const std::string templ = plugin_session::Slurp(fs::path(LOAD_FIXTURES) / "org.json");
  json sample{{"pageCap", 2}, {"orgs", json::array()}};
  // "@NN@" becomes the padded number that Marker uses and "@N@" the plain one: "07" and "7" for
  // organisation 7.
  for (int n = 1; n <= orgs; ++n)
    sample["orgs"].push_back(json::parse(Replace(Replace(templ, "@NN@", fmt::format("{:02}", n)), "@N@",
                                                 std::to_string(n))));
  instance.Load(sample);
  std::lock_guard lock(instance.mu);
  for (int n = 1; n <= orgs; ++n) instance.auth_orgs["Bearer " + Token(n)] = n;
}

Plugin::Plugin(fs::path root, std::string program, std::string standinDir)
    : root_(std::move(root)), program_(std::move(program)), standin_(std::move(standinDir)) {}

// Covers a caller that returns before Stop, as a failed assertion does, and a Start that failed
// after the launch. In the second case there is no channel yet, so Stop goes straight to waiting.
Plugin::~Plugin() {
  if (child_.pid() > 0) Stop();
}

core::Status Plugin::Start() {
  // The directory has to exist before the launch, as the child's environment is built around it.
  fs::create_directories(tmp());
  launch::Options opts;
  opts.program = program_;
  opts.socketDir = root_.string();
  opts.stderrFile = (root_ / "plugin.log").string();
  opts.baseEnv = plugin_session::HostEnv(standin_, tmp());
  if (auto st = child_.Start(opts); !st) return st;
  // The handshake line is read before the rest of the output is forwarded to descriptor 2, because
  // the channel is made from it.
  auto line = child_.ReadLine(std::chrono::seconds(60));
  if (!line) return core::Failf("no handshake line; the plugin's log is {}", (root_ / "plugin.log").string());
  child_.ForwardOutput(2);
  launch::Handshake hs = launch::ParseHandshake(*line);
  if (!hs.Valid()) return core::Failf("unexpected handshake line {:?}", *line);
  auto channel = launch::Connect(hs);
  if (!channel) return core::Fail(channel.error());
  channel_ = *channel;
  return core::Ok();
}

// The channel is dropped here, so a reference obtained from channel() reads as null afterwards.
int Plugin::Stop() {
  if (channel_) launch::Shutdown(channel_);
  channel_.reset();
  return child_.Wait(std::chrono::seconds(60));
}

std::vector<Call> Generate(const std::shared_ptr<grpc::Channel>& channel, const std::string& url,
                           const std::vector<int>& orgs, const std::string& format) {
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock. The joins must precede the return, as the threads refer to locals.
  std::vector<Call> calls(orgs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < orgs.size(); ++i)
    threads.emplace_back([&, i] { calls[i] = GenerateOne(channel, url, orgs[i], format); });
  for (auto& t : threads) t.join();
  return calls;
}

// A failed call or an answer without files returns at once. Faults in the files are gathered
// instead and joined with "; ", so one result names them all.
std::string CheckIsolation(const Call& call, int orgs) {
  if (call.grpcCode != 0) return fmt::format("gRPC status {} {}", call.grpcCode, call.grpcMessage);
  if (call.status != 200) return fmt::format("HTTP status {}: {}", call.status, call.body.substr(0, 2000));
  const json answer = json::parse(call.body, nullptr, false);
  if (!answer.is_object() || !answer["files"].is_array() || answer["files"].empty())
    return "no files in " + call.body.substr(0, 2000);
  if (answer.contains("warnings")) return "warnings: " + answer["warnings"].dump();
  std::string files;
  std::set<std::string> texts;
  std::vector<std::string> wrong;
  for (const auto& f : answer["files"]) {
    const std::string name = f.value("name", ""), content = f.value("content", "");
    files += name + "\n" + content + "\n";
    if (auto st = ReadTexts(name, content, texts); !st) wrong.push_back(name + ": " + st.error().message());
  }
  // Needs a whole text equal to the identifier, for example "ops-o01" for organisation 1.
  for (const char* kind : kOwnObjects)
    if (!texts.contains(fmt::format("{}-{}", kind, Marker(call.org))))
      wrong.push_back(fmt::format("{}-{} missing", kind, Marker(call.org)));
  // Credentials and secure values are searched in the raw body, the caller's own included. They
  // hold letters, digits and hyphens, which JSON does not escape. Markers are searched in file
  // names and contents, and behind a hyphen or space, as in "ops-o02" or "Objects o02", so that a
  // chance "o02" inside a longer word does not count.
  for (int n = 1; n <= orgs; ++n) {
    if (call.body.find(Token(n)) != std::string::npos) wrong.push_back("credential of organisation " + std::to_string(n));
    if (call.body.find(SecureValue(n)) != std::string::npos) wrong.push_back("secure value of " + Marker(n));
    if (n != call.org &&
        (files.find("-" + Marker(n)) != std::string::npos || files.find(" " + Marker(n)) != std::string::npos))
      wrong.push_back("objects of organisation " + std::to_string(n));
  }
  std::string out;
  for (auto& w : wrong) out += (out.empty() ? "" : "; ") + w;
  return out;
}

// If a /proc directory cannot be opened or read further, its loop ends through `ec` and the count
// keeps what it had reached.
Usage Measure(pid_t pid) {
  Usage u;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++u.fds;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++u.threads;
  std::istringstream status(plugin_session::Slurp(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    // Both labels are six characters long. stol skips the blanks after them and stops before the
    // unit.
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) u.peakKiB = std::stol(line.substr(6));
  }
  // Descendants through the parent ids of every process.
  std::multimap<pid_t, pid_t> children;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = plugin_session::Slurp(it->path() / "stat");
    // The command name stands in parentheses and may itself hold blanks or ")", so the last ")"
    // ends it. From "42 (a) b) S 7" the state S and the parent 7 are read. A text without ")" is
    // skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  // Walks down from `pid`, which is not listed itself: with 11 a child of 10 and 12 a child of 11,
  // measuring 10 gives 11 and 12. A process whose parent has exited has been given another parent
  // and may no longer be found this way.
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto c = b; c != e; ++c) {
      u.descendants.push_back(c->second);
      todo.push_back(c->second);
    }
  }
  return u;
}

}  // namespace load
