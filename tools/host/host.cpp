// stockwright-host: launches the plugin as the dashboard server does (launcher
// environment, handshake line, gRPC over the announced socket), sends the calls
// named by its flags in order, prints one JSON line per answer and stops the
// plugin with Shutdown (or kills it, with --kill).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "backend.grpc.pb.h"
#include "health.grpc.pb.h"
#include "plugin.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "host/launch.h"
#include "runtime/tls/cert.h"

namespace {

using json = nlohmann::ordered_json;

// A raw string, so the text prints with its line breaks as they stand here. --help writes it to
// standard output and returns 0; an unknown flag or a missing argument writes it to standard error
// and ends with 2.
constexpr const char* kUsage = R"(usage: stockwright-host [options] [calls...]

Launch:
  --plugin PATH          plugin executable (default: orvane-stockwright-app beside this program)
  --no-cookie            start the plugin without the magic cookie
  --versions LIST        PLUGIN_PROTOCOL_VERSIONS (default "2")
  --socket-dir DIR       PLUGIN_UNIX_SOCKET_DIR
  --env NAME=VALUE       extra environment variable for the plugin (repeatable)
  --mtls                 ask for mutual TLS (PLUGIN_CLIENT_CERT) and connect with it
  --text                 print health and metrics answers as plain text
  --kill                 after the last call, kill the plugin (SIGKILL) instead of sending Shutdown

Plugin context (applies to the calls after it):
  --settings FILE        JSON: {"orgId","pluginId","user","appInstanceSettings":{"jsonData",
                         "decryptedSecureJsonData","lastUpdatedMS","apiVersion"},"dataSourceInstanceSettings":
                         {"id","uid","name","url","user","database","basicAuthEnabled","basicAuthUser","jsonData",
                         "decryptedSecureJsonData","lastUpdatedMS","apiVersion"},"orvaneConfig","userAgent"};
                         a "jsonData" text is sent as it stands, an object as its JSON
  --org N                organisation id
  --updated MS           settings' lastUpdatedMS
  --tenant ID            gRPC metadata "tenantid"
  --traceparent VALUE    gRPC metadata "traceparent" of the next calls
  --header NAME:VALUE    header of the next resource call (repeatable)
  --body TEXT | --body-file FILE | --url URL   body and URL of the next resource call; --body is also
                         the data of the next stream call and the object bytes of the next admission call
  --query REFID JSON     a query of the next --query-data call (repeatable; without one: "A" with {})
  --frames-dir DIR       save the frames of data answers as DIR/<refId>-<n>.arrow

Calls (in order):
  --health               Diagnostics.CheckHealth
  --metrics              Diagnostics.CollectMetrics
  --resource METHOD PATH Resource.CallResource
  --query-data           Data.QueryData (one query "A")
  --subscribe PATH | --publish PATH | --run-stream PATH   Stream calls
  --admission            AdmissionControl.ValidateAdmission
  --mutate               AdmissionControl.MutateAdmission
  --convert VERSION      AdmissionControl.ConvertObject to that target version
  --grpc-health          grpc.health.v1.Health/Check for "plugin"
  --services             list services through reflection
  --sleep MS             wait
)";

// One call from the command line, with the flags as they stood at that point. main fills a running
// Action and copies it for each call, so a later --org or --tenant leaves the earlier calls as
// they were.
struct Action {
  std::string kind;
  // Method and path for "resource", one argument for "subscribe", "publish", "run-stream",
  // "convert" and "sleep". Host indexes into this without a check, because `call` in main has
  // already made sure of the number.
  std::vector<std::string> args;
  pluginv2::PluginContext pc;
  std::string tenant;
  std::string traceparent;
  // Pairs rather than a map, so a name given twice keeps both values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body, url;
  std::vector<std::pair<std::string, std::string>> queries;
};

// Exits with 2 when the file cannot be opened. main calls this while it still reads the flags,
// before the plugin is started, so the exit leaves no child behind.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "stockwright-host: cannot read " << path << "\n";
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole context, so --org and --updated must come after --settings to have an effect:
// `--org 5 --settings f.json` ends with the orgId of f.json, or with 1 if it has none.
void LoadSettings(const std::string& path, pluginv2::PluginContext& pc) {
  // The last argument turns parse exceptions off: a syntax error gives a discarded value, which
  // the next line tests.
  json j = json::parse(ReadFile(path), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    std::cerr << "stockwright-host: " << path << " is not a JSON object\n";
    std::exit(2);
  }
  pc.Clear();
  pc.set_pluginid(j.value("pluginId", "orvane-stockwright-app"));
  pc.set_orgid(j.value("orgId", int64_t{1}));
  pc.set_pluginversion(j.value("pluginVersion", ""));
  pc.set_useragent(j.value("userAgent", ""));
  pc.set_apiversion(j.value("apiVersion", ""));
  if (j.contains("user")) {
    auto& u = j["user"];
    auto* m = pc.mutable_user();
    m->set_login(u.value("login", ""));
    m->set_name(u.value("name", ""));
    m->set_email(u.value("email", ""));
    m->set_role(u.value("role", ""));
  }
  if (j.contains("orvaneConfig"))
    for (auto& [k, v] : j["orvaneConfig"].items()) (*pc.mutable_orvaneconfig())[k] = v.get<std::string>();
  // The fields both kinds of instance settings share.
  auto common = [](const json& a, auto* s) {
    if (a.contains("jsonData")) s->set_jsondata(a["jsonData"].is_string() ? a["jsonData"].get<std::string>()
                                                                           : a["jsonData"].dump());
    if (a.contains("decryptedSecureJsonData"))
      for (auto& [k, v] : a["decryptedSecureJsonData"].items())
        (*s->mutable_decryptedsecurejsondata())[k] = v.template get<std::string>();
    s->set_lastupdatedms(a.value("lastUpdatedMS", int64_t{0}));
    s->set_apiversion(a.value("apiVersion", ""));
  };
  // The mutable_ call creates the message even when the file has no "appInstanceSettings", so the
  // plugin sees it as present but empty. The data source settings below are created just when the
  // file has them.
  auto* s = pc.mutable_appinstancesettings();
  if (j.contains("appInstanceSettings")) common(j["appInstanceSettings"], s);
  if (j.contains("dataSourceInstanceSettings")) {
    auto& d = j["dataSourceInstanceSettings"];
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(d.value("id", int64_t{0}));
    ds->set_uid(d.value("uid", ""));
    ds->set_name(d.value("name", ""));
    ds->set_url(d.value("url", ""));
    ds->set_user(d.value("user", ""));
    ds->set_database(d.value("database", ""));
    ds->set_basicauthenabled(d.value("basicAuthEnabled", false));
    ds->set_basicauthuser(d.value("basicAuthUser", ""));
    // The shared fields sit beside the data source's own ones in the same object.
    common(d, ds);
  }
}

const char* CodeName(grpc::StatusCode c) {
  // Indexed by the numeric status code, so the order must stay that of grpc::StatusCode: 0 is
  // "OK", 5 "NOT_FOUND", 16 "UNAUTHENTICATED".
  static const char* names[] = {"OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",
                                "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED",
                                "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
                                "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  int i = static_cast<int>(c);
  // The bound 17 is the length of the table and has to change with it.
  return i >= 0 && i < 17 ? names[i] : "UNKNOWN";
}

// The common start of a call's JSON line. Callers append their own fields, and ordered_json keeps
// them behind these three in the order they were added.
json StatusJSON(const std::string& call, const grpc::Status& st) {
  return json{{"call", call}, {"code", CodeName(st.error_code())}, {"message", st.error_message()}};
}

json HeadersJSON(const google::protobuf::Map<std::string, pluginv2::StringList>& h) {
  json out = json::object();
  // The iteration order of a protobuf map is unspecified. Sorting the names first makes equal
  // answers print equally from run to run.
  std::map<std::string, std::vector<std::string>> sorted;
  for (auto& [k, v] : h) sorted[k] = {v.values().begin(), v.values().end()};
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

// `has` tells an unset result from one whose fields hold defaults. The accessor of an unset
// message returns a default instance, so without the flag it would print like a real result
// instead of null.
json ResultJSON(bool has, const pluginv2::StatusResult& r) {
  if (!has) return nullptr;
  return json{{"status", r.status()}, {"message", r.message()}, {"reason", r.reason()}, {"code", r.code()}};
}

// A reference id as a file-name part: path separators and leading dots replaced.
std::string FilePart(std::string s) {
  // A NUL is replaced as well, since a path handed to the system as a C string would end there.
  // "a/b" becomes "a_b".
  for (char& c : s)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  // "" becomes "_" and ".." becomes "_..", so the part is neither empty nor the start of a hidden
  // name.
  if (s.empty() || s[0] == '.') s.insert(0, "_");
  return s;
}

// Runs the calls one after another over a single channel. Each private call method builds its
// request from the Action, waits for the answer and prints it; a failed call is printed with its
// code and does not stop the ones after it.
class Host {
 public:
  Host(std::shared_ptr<grpc::Channel> ch, bool text, std::string frames_dir = {})
      : channel_(std::move(ch)), text_(text), frames_dir_(std::move(frames_dir)) {}

  void Run(const Action& a) {
    // A ClientContext serves a single call, so each Run makes its own. Metadata and deadline have
    // to be set before the call starts.
    grpc::ClientContext ctx;
    if (!a.tenant.empty()) ctx.AddMetadata("tenantid", a.tenant);
    if (!a.traceparent.empty()) ctx.AddMetadata("traceparent", a.traceparent);
    // The deadline bounds streams too: a run-stream that the plugin keeps open ends after ten
    // minutes with DEADLINE_EXCEEDED, and the packets read until then are still printed.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
    if (a.kind == "health") return Health(ctx, a);
    if (a.kind == "metrics") return Metrics(ctx, a);
    if (a.kind == "resource") return Resource(ctx, a);
    if (a.kind == "query-data") return QueryData(ctx, a);
    if (a.kind == "subscribe" || a.kind == "publish" || a.kind == "run-stream") return Stream(ctx, a);
    if (a.kind == "admission" || a.kind == "mutate" || a.kind == "convert") return Admission(ctx, a);
    if (a.kind == "grpc-health") return GRPCHealth(ctx);
    if (a.kind == "services") return Services(ctx);
    if (a.kind == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(a.args[0])));
      return;
    }
  }

 private:
  // dump() without an indent stays on one line, with line breaks inside strings escaped. std::endl
  // flushes, so a reader on a pipe gets each answer as soon as its call is done.
  void Print(const json& j) { std::cout << j.dump() << std::endl; }

  void Health(grpc::ClientContext& ctx, const Action& a) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = a.pc;
    pluginv2::CheckHealthResponse resp;
    auto st = pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&ctx, req, &resp);
    // A failed call prints JSON even with --text. In the answer below, "code" is the outcome of
    // the gRPC call, while "status" is the plugin's own verdict; a plugin that reports an error
    // state can still have "code" OK.
    if (!st.ok()) return Print(StatusJSON("health", st));
    if (text_) {
      std::cout << "health: " << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()) << " "
                << resp.message() << std::endl;
      return;
    }
    Print({{"call", "health"},
           {"code", "OK"},
           {"status", pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status())},
           {"message", resp.message()},
           {"jsonDetails", resp.jsondetails()}});
  }

  void Metrics(grpc::ClientContext& ctx, const Action& a) {
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = a.pc;
    pluginv2::CollectMetricsResponse resp;
    auto st = pluginv2::Diagnostics::NewStub(channel_)->CollectMetrics(&ctx, req, &resp);
    if (!st.ok()) return Print(StatusJSON("metrics", st));
    if (text_) {
      // Written as it came, without an added line break, hence the explicit flush.
      std::cout << resp.metrics().prometheus() << std::flush;
      return;
    }
    Print({{"call", "metrics"}, {"code", "OK"}, {"prometheus", resp.metrics().prometheus()}});
  }

  void Resource(grpc::ClientContext& ctx, const Action& a) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = a.pc;
    req.set_method(a.args[0]);
    req.set_path(a.args[1]);
    // Without --url the path serves as the URL too.
    req.set_url(a.url.empty() ? a.args[1] : a.url);
    req.set_body(a.body);
    // operator[] creates the list at the first use of a name and later uses add to it: `--header
    // X:1 --header X:2` sends X with the values "1" and "2".
    for (auto& [k, v] : a.headers) (*req.mutable_headers())[k].add_values(v);
    auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&ctx, req);
    json responses = json::array();
    pluginv2::CallResourceResponse resp;
    // Read returns false both at a normal end and on a failure; Finish tells which it was.
    // Responses received before a failure are printed together with its code.
    while (reader->Read(&resp)) {
      json r{{"code", resp.code()}, {"headers", HeadersJSON(resp.headers())}, {"body", resp.body()}};
      responses.push_back(std::move(r));
    }
    auto st = reader->Finish();
    json out = StatusJSON("resource", st);
    out["responses"] = std::move(responses);
    Print(out);
  }

  void QueryData(grpc::ClientContext& ctx, const Action& a) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = a.pc;
    // A copy, because the Action is const and the default query may have to be added.
    auto queries = a.queries;
    if (queries.empty()) queries.emplace_back("A", "{}");
    for (auto& [ref, body] : queries) {
      auto* q = req.add_queries();
      q->set_refid(ref);
      q->set_json(body);
    }
    pluginv2::QueryDataResponse resp;
    auto st = pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &resp);
    json out = StatusJSON("query-data", st);
    if (st.ok()) {
      // Sorted for a stable output, as in HeadersJSON. The pointers lead into resp, which outlives
      // this map, so the frames are not copied.
      std::map<std::string, const pluginv2::DataResponse*> sorted;
      for (auto& [ref, r] : resp.responses()) sorted[ref] = &r;
      json responses = json::object();
      for (auto& [ref, r] : sorted) {
        json files = json::array();
        for (int n = 0; n < r->frames_size(); ++n) {
          // Without --frames-dir "files" stays empty, while "frames" below still gives the count.
          if (frames_dir_.empty()) continue;
          // The first two frames of query "A" become A-0.arrow and A-1.arrow. The directory must
          // exist already, since std::ofstream does not create it.
          std::string path = frames_dir_ + "/" + FilePart(ref) + "-" + std::to_string(n) + ".arrow";
          std::ofstream f(path, std::ios::binary);
          f << r->frames(n);
          // A file that could not be opened ends up here too, because writing to it leaves the
          // stream failed. It is left out of "files" and the next frame is tried.
          if (!f) {
            std::cerr << "stockwright-host: cannot write " << path << "\n";
            continue;
          }
          files.push_back(path);
        }
        responses[ref] = json{{"status", r->status()}, {"error", r->error()}, {"errorSource", r->errorsource()},
                              {"frames", r->frames_size()}, {"files", files}};
      }
      out["responses"] = std::move(responses);
    }
    Print(out);
  }

  // Subscribe and publish get a single answer, of which the status is printed. A run-stream
  // gathers its packets until the stream ends and prints them in one line, so nothing appears
  // while it is still running.
  void Stream(grpc::ClientContext& ctx, const Action& a) {
    auto stub = pluginv2::Stream::NewStub(channel_);
    grpc::Status st;
    if (a.kind == "subscribe") {
      pluginv2::SubscribeStreamRequest req;
      *req.mutable_plugincontext() = a.pc;
      req.set_path(a.args[0]);
      pluginv2::SubscribeStreamResponse resp;
      st = stub->SubscribeStream(&ctx, req, &resp);
    } else if (a.kind == "publish") {
      pluginv2::PublishStreamRequest req;
      *req.mutable_plugincontext() = a.pc;
      req.set_path(a.args[0]);
      pluginv2::PublishStreamResponse resp;
      st = stub->PublishStream(&ctx, req, &resp);
    } else {
      pluginv2::RunStreamRequest req;
      *req.mutable_plugincontext() = a.pc;
      req.set_path(a.args[0]);
      req.set_data(a.body);
      auto reader = stub->RunStream(&ctx, req);
      pluginv2::StreamPacket p;
      json packets = json::array();
      while (reader->Read(&p)) packets.push_back(p.data());
      st = reader->Finish();
      json out = StatusJSON(a.kind, st);
      out["packets"] = std::move(packets);
      return Print(out);
    }
    Print(StatusJSON(a.kind, st));
  }

  // Convert has its own request type and returns early; mutate and validate share one request. The
  // answer's fields are added just for an OK status, because after a failure the response holds no
  // answer to show. Validation yields a verdict and warnings but no object bytes.
  void Admission(grpc::ClientContext& ctx, const Action& a) {
    auto stub = pluginv2::AdmissionControl::NewStub(channel_);
    if (a.kind == "convert") {
      pluginv2::ConversionRequest req;
      *req.mutable_plugincontext() = a.pc;
      req.set_object_bytes(a.body);
      req.set_target_version(a.args[0]);
      pluginv2::ConversionResponse resp;
      auto st = stub->ConvertObject(&ctx, req, &resp);
      json out = StatusJSON(a.kind, st);
      if (st.ok()) {
        out["allowed"] = resp.allowed();
        out["result"] = ResultJSON(resp.has_result(), resp.result());
        out["objectBytes"] = resp.object_bytes();
      }
      return Print(out);
    }
    pluginv2::AdmissionRequest req;
    *req.mutable_plugincontext() = a.pc;
    req.set_object_bytes(a.body);
    grpc::Status st;
    json out;
    if (a.kind == "mutate") {
      pluginv2::MutationResponse resp;
      st = stub->MutateAdmission(&ctx, req, &resp);
      out = StatusJSON(a.kind, st);
      if (st.ok()) {
        out["allowed"] = resp.allowed();
        out["result"] = ResultJSON(resp.has_result(), resp.result());
        out["warnings"] = std::vector<std::string>(resp.warnings().begin(), resp.warnings().end());
        out["objectBytes"] = resp.object_bytes();
      }
    } else {
      pluginv2::ValidationResponse resp;
      st = stub->ValidateAdmission(&ctx, req, &resp);
      out = StatusJSON(a.kind, st);
      if (st.ok()) {
        out["allowed"] = resp.allowed();
        out["result"] = ResultJSON(resp.has_result(), resp.result());
        out["warnings"] = std::vector<std::string>(resp.warnings().begin(), resp.warnings().end());
      }
    }
    Print(out);
  }

  void GRPCHealth(grpc::ClientContext& ctx) {
    grpc::health::v1::HealthCheckRequest req;
    req.set_service("plugin");
    grpc::health::v1::HealthCheckResponse resp;
    auto st = grpc::health::v1::Health::NewStub(channel_)->Check(&ctx, req, &resp);
    json out = StatusJSON("grpc-health", st);
    // "code" says whether Check was answered, "status" what it answered, such as SERVING. Under
    // the health protocol an unknown service name makes Check fail with NOT_FOUND, and then there
    // is no "status".
    if (st.ok()) out["status"] = grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status());
    Print(out);
  }

  void Services(grpc::ClientContext& ctx) {
    auto stream = grpc::reflection::v1alpha::ServerReflection::NewStub(channel_)->ServerReflectionInfo(&ctx);
    grpc::reflection::v1alpha::ServerReflectionRequest req;
    req.set_list_services("*");
    stream->Write(req);
    // Reflection is a two-way stream. Closing our side tells the server that no more requests
    // follow, so it can end the stream; otherwise the loop below could wait until the deadline.
    stream->WritesDone();
    json names = json::array();
    grpc::reflection::v1alpha::ServerReflectionResponse resp;
    // A reply of another kind, such as an error, has an empty service list here and adds no name.
    while (stream->Read(&resp))
      for (auto& s : resp.list_services_response().service()) names.push_back(s.name());
    auto st = stream->Finish();
    json out = StatusJSON("services", st);
    out["services"] = names;
    Print(out);
  }

  // Shared with main. The Host has to be gone before main resets its own pointer, or this
  // reference would keep the channel open while the plugin waits for its clients.
  std::shared_ptr<grpc::Channel> channel_;
  bool text_;
  std::string frames_dir_;
};

std::string DefaultPlugin() {
  char buf[4096];
  // readlink does not terminate the buffer, so the string is built from the returned length. The
  // link names the running executable however it was called: /opt/sw/stockwright-host gives
  // /opt/sw/orvane-stockwright-app.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  std::string dir = self.substr(0, self.rfind('/'));
  return dir + "/orvane-stockwright-app";
}

}  // namespace

// Reads all flags before anything is started, so launch flags, --text and --frames-dir hold for
// the whole run wherever they stand, even behind a call. The exit status is 2 for wrong usage, 1
// when the launch or the handshake fails without a status of its own, and otherwise that of the
// plugin.
int main(int argc, char** argv) {
  std::string plugin_path = DefaultPlugin();
  bool no_cookie = false, text = false, mtls = false, kill_after = false;
  std::string versions = "2", socket_dir, frames_dir;
  std::vector<std::string> extra_env;
  std::vector<Action> actions;
  Action cur;
  cur.pc.set_pluginid("orvane-stockwright-app");
  cur.pc.set_orgid(1);
  // Creates the empty message, so the plugin gets app settings even without --settings.
  cur.pc.mutable_appinstancesettings();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto need = [&](size_t& i, size_t n) {
    // i is the flag itself and its arguments are i + 1 to i + n. For `--resource GET` at the end
    // of the line, i = 0, n = 2 and a size of 2 give 2 >= 2, and the program stops.
    if (i + n >= args.size()) {
      std::cerr << "stockwright-host: " << args[i] << " needs " << n << " argument(s)\n" << kUsage;
      std::exit(2);
    }
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& f = args[i];
    auto call = [&](const std::string& kind, size_t n) {
      need(i, n);
      Action a = cur;
      a.kind = kind;
      for (size_t k = 1; k <= n; ++k) a.args.push_back(args[i + k]);
      // Moves to the last argument; the loop's own ++i then goes on to the next flag.
      i += n;
      actions.push_back(a);
      // Headers, body, URL and queries belong to one call. The context, tenant and traceparent
      // stay in `cur` for the calls that follow.
      cur.headers.clear();
      cur.body.clear();
      cur.url.clear();
      cur.queries.clear();
    };
    if (f == "--help" || f == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (f == "--plugin") { need(i, 1); plugin_path = args[++i]; }
    else if (f == "--no-cookie") no_cookie = true;
    else if (f == "--text") text = true;
    else if (f == "--mtls") mtls = true;
    else if (f == "--kill") kill_after = true;
    else if (f == "--versions") { need(i, 1); versions = args[++i]; }
    else if (f == "--socket-dir") { need(i, 1); socket_dir = args[++i]; }
    else if (f == "--env") { need(i, 1); extra_env.push_back(args[++i]); }
    else if (f == "--settings") { need(i, 1); LoadSettings(args[++i], cur.pc); }
    else if (f == "--org") { need(i, 1); cur.pc.set_orgid(std::stoll(args[++i])); }
    else if (f == "--updated") { need(i, 1); cur.pc.mutable_appinstancesettings()->set_lastupdatedms(std::stoll(args[++i])); }
    else if (f == "--tenant") { need(i, 1); cur.tenant = args[++i]; }
    else if (f == "--traceparent") { need(i, 1); cur.traceparent = args[++i]; }
    else if (f == "--header") {
      need(i, 1);
      std::string h = args[++i];
      // Splits at the first colon, so a value may hold more of them: "X-A: b:c" gives "X-A" and
      // "b:c". Without a colon the whole text is the name and the value is empty.
      auto colon = h.find(':');
      std::string v = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      cur.headers.emplace_back(h.substr(0, colon), v);
    }
    else if (f == "--body") { need(i, 1); cur.body = args[++i]; }
    else if (f == "--body-file") { need(i, 1); cur.body = ReadFile(args[++i]); }
    else if (f == "--url") { need(i, 1); cur.url = args[++i]; }
    else if (f == "--query") { need(i, 2); cur.queries.emplace_back(args[i + 1], args[i + 2]); i += 2; }
    else if (f == "--frames-dir") { need(i, 1); frames_dir = args[++i]; }
    else if (f == "--health") call("health", 0);
    else if (f == "--metrics") call("metrics", 0);
    else if (f == "--resource") call("resource", 2);
    else if (f == "--query-data") call("query-data", 0);
    else if (f == "--subscribe") call("subscribe", 1);
    else if (f == "--publish") call("publish", 1);
    else if (f == "--run-stream") call("run-stream", 1);
    else if (f == "--admission") call("admission", 0);
    else if (f == "--mutate") call("mutate", 0);
    else if (f == "--convert") call("convert", 1);
    else if (f == "--grpc-health") call("grpc-health", 0);
    else if (f == "--services") call("services", 0);
    else if (f == "--sleep") call("sleep", 1);
    else {
      std::cerr << "stockwright-host: unknown flag " << f << "\n" << kUsage;
      return 2;
    }
  }

  launch::Options opts;
  opts.program = plugin_path;
  opts.cookie = !no_cookie;
  opts.versions = versions;
  opts.socketDir = socket_dir;
  opts.extraEnv = extra_env;
  std::optional<launch::ClientTLS> client;
  if (mtls) {
    auto pair = backend::tls::GenerateSelfSigned();
    if (!pair) {
      std::cerr << "stockwright-host: " << pair.error().message() << "\n";
      return 1;
    }
    // The same certificate goes to the plugin through its environment and into our side of the
    // connection. The private key stays in this process.
    client = launch::ClientTLS{pair->cert_pem, pair->key_pem};
    opts.clientCertPEM = pair->cert_pem;
  }
  launch::Child child;
  if (auto st = child.Start(opts); !st) {
    std::cerr << "stockwright-host: " << st.error().message() << "\n";
    return 1;
  }

  // The handshake line, then everything else the plugin prints goes to our standard error.
  auto line = child.ReadLine(std::chrono::seconds(60));
  // Either the plugin closed its output or the 60 seconds passed. Wait gives it 10 more seconds to
  // exit before killing it, and an exit status of 0 is turned into 1, since a run without a
  // handshake is no success.
  if (!line) {
    int status = child.Wait(std::chrono::seconds(10));
    std::cout << json{{"event", "exit"}, {"status", status}, {"handshake", false}}.dump() << std::endl;
    return status == 0 ? 1 : status;
  }
  // Must follow ReadLine, because it hands the pipe to a thread and ReadLine would find nothing to
  // read afterwards. Descriptor 2 keeps the plugin's output out of the JSON lines.
  child.ForwardOutput(2);
  launch::Handshake hs = launch::ParseHandshake(*line);
  // Printed before the check, so the caller sees the fields of a rejected line as well.
  json event{{"event", "handshake"}, {"line", hs.line}, {"fields", hs.fields.size()}};
  std::cout << event.dump() << std::endl;
  if (!hs.Valid()) {
    std::cerr << "stockwright-host: unexpected handshake line: " << hs.line << "\n";
    kill(child.pid(), SIGKILL);
    child.Wait(std::chrono::seconds(5));
    return 1;
  }
  auto channel = launch::Connect(hs, client);
  if (!channel) {
    std::cerr << "stockwright-host: " << channel.error().message() << "\n";
    kill(child.pid(), SIGKILL);
    child.Wait(std::chrono::seconds(5));
    return 1;
  }
  grpc::Status st;
  std::chrono::steady_clock::time_point stopping;
  {
    Host host(*channel, text, frames_dir);
    for (auto& a : actions) host.Run(a);
    // Taken before Shutdown is sent, so "stopSeconds" covers that call, the release of the channel
    // and the wait for the exit.
    stopping = std::chrono::steady_clock::now();
    if (kill_after) {
      kill(child.pid(), SIGKILL);
      // A plugin ended by this signal gives 128 + 9 = 137, which also becomes our exit status.
      int status = child.Wait(std::chrono::seconds(60));
      std::cout << json{{"event", "exit"}, {"status", status}, {"killed", true}}.dump() << std::endl;
      return status;
    }
    st = launch::Shutdown(*channel);
  }
  channel->reset();  // the plugin's graceful stop waits for its clients to go
  int status = child.Wait(std::chrono::seconds(60));
  const std::chrono::duration<double> stop = std::chrono::steady_clock::now() - stopping;
  struct stat sb {};
  // With "tcp" there is no socket file, so this is true at once; with "unix" a failing stat counts
  // as removed. Valid() has made sure that fields 2 and 3 exist.
  bool removed = hs.fields[2] != "unix" || ::stat(hs.fields[3].c_str(), &sb) != 0;
  std::cout << json{{"event", "exit"}, {"status", status}, {"shutdown", CodeName(st.error_code())},
                    {"socketRemoved", removed}, {"stopSeconds", stop.count()}}
                   .dump()
            << std::endl;
  // Failed calls do not change the exit status; they show in their JSON lines alone.
  return status;
}
