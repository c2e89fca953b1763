// End-to-end: stockwright-data-plugin launched by stockwright-host; the Arrow
// files it answers with are read back by apache-arrow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "peers/peers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Directory holding the host and plugin binaries. Without STOCKWRIGHT_BIN it is the relative path
// "bin", so the result then depends on the directory the test is started from.
std::string Bin() {
  const char* b = std::getenv("STOCKWRIGHT_BIN");
  return b ? b : "bin";
}

// A file that can't be opened yields an empty string rather than an error, so a missing file shows
// up later as a failed expectation.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses text holding one JSON value per line. Parsing runs with exceptions off, so a line that
// isn't JSON comes back discarded and is skipped; plain text mixed into a log does no harm.
std::vector<json> Lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    json j = json::parse(l, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// Gives each test its own temporary directory. Host replaces out and err on each run, so check the
// results of one run before starting the next in the same test.
class DataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/data-e2e-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    fs::create_directory(tmp_ / "sock");
    fs::create_directory(tmp_ / "frames");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Runs the host; out and err hold its standard output and error.
  int Host(std::vector<std::string> args, bool data_plugin = true) {
    std::vector<std::string> pre{"--socket-dir", (tmp_ / "sock").string()};
    if (data_plugin) pre.insert(pre.end(), {"--plugin", Bin() + "/stockwright-data-plugin"});
    // The common options go in front, ahead of any option from the caller that makes a call.
    args.insert(args.begin(), pre.begin(), pre.end());
    std::string program = Bin() + "/stockwright-host";
    // argv points into program and args without copying, so neither may change from here until the
    // spawn. The loop takes references for the same reason: pointers into copies would dangle.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string o = (tmp_ / "out").string(), e = (tmp_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets files as descriptors 1 and 2. O_TRUNC empties what an earlier run in the same
    // test left behind.
    posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn returns an error number instead of setting errno. The -1 can't be confused with
    // an exit status, which lies between 0 and 255.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    // The files are read after the host has ended, when its output is complete.
    waitpid(pid, &st, 0);
    out = Lines(Slurp(o));
    err = Slurp(e);
    // A death by signal is reported as a shell would do it: signal 11 gives 139.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Finds the result line number nth, counted from 0, among those for the call name. nth drops
  // only when the name matches, thanks to the short circuit: with nth 1 the first match compares 1
  // to 0 and leaves 0, and the second match is returned. Without a match the result is a null
  // value, which then fails the comparisons made on its members.
  json Call(const std::string& name, int nth = 0) {
    for (auto& l : out)
      if (l.value("call", "") == name && nth-- == 0) return l;
    return json();
  }

  // What apache-arrow reads from each file, or null when node or the module is missing.
  std::vector<json> ArrowDump(const std::vector<std::string>& files) {
    const char* src = std::getenv("STOCKWRIGHT_SOURCE");
    fs::path modules = fs::path(src ? src : DATA_TEST_SOURCE "/../..") / "tests" / "peers" / "node_modules";
    if (!fs::exists(modules / "apache-arrow")) return {};
    // NODE_PATH lets the script load apache-arrow from a directory that isn't next to it. The
    // single quotes keep a path with spaces in one piece.
    std::string cmd = "NODE_PATH='" + modules.string() + "' node '" DATA_TEST_SOURCE "/arrow_dump.js'";
    for (auto& f : files) cmd += " '" + f + "'";
    // Standard error is merged in so that a failing script's message ends up in the test failure
    // below. In a good run, Lines drops whatever isn't JSON.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // ADD_FAILURE marks the test as failed but doesn't leave the function, hence the explicit
    // return.
    if (pclose(p) != 0) {
      ADD_FAILURE() << text;
      return {};
    }
    return Lines(text);
  }

  fs::path tmp_;
  std::vector<json> out;
  std::string err;
};

TEST_F(DataE2E, QueryAnswersAsArrowFiles) {
  std::string every = Slurp(DATA_TEST_SOURCE "/fixtures/all_types.json");
  // Four answers are set up before a single --query-data, whose one result line carries the
  // responses for B, C, D and E.
  ASSERT_EQ(Host({"--frames-dir", (tmp_ / "frames").string(), "--query", "B", every, "--query", "C", R"({"status":0})",
                  "--query", "D", R"({"error":"boom","errorSource":"downstream"})", "--query", "E", R"({"status":700})",
                  "--query-data", "--metrics"}),
            0)
      << err;
  json call = Call("query-data");
  ASSERT_EQ(call["code"], "OK") << call.dump();
  auto& res = call["responses"];
  // A status of 0 comes back as 200, an error without a status as 500, and the 700 given for E as
  // 0.
  EXPECT_EQ(res["C"]["status"], 200);
  EXPECT_EQ(res["D"]["status"], 500);
  EXPECT_EQ(res["D"]["error"], "boom");
  EXPECT_EQ(res["D"]["errorSource"], "downstream");
  EXPECT_EQ(res["E"]["status"], 0);
  ASSERT_EQ(res["B"]["frames"], 2);
  // The request counts as one "ok" although D failed: an error inside a single response doesn't
  // fail the call. The source is still "downstream".
  EXPECT_NE(Call("metrics")["prometheus"].get<std::string>().find(
                "orvane_plugin_request_total{endpoint=\"queryData\",status=\"ok\",status_source=\"downstream\"} 1"),
            std::string::npos);
  json done;
  for (auto& l : Lines(err))
    if (l.value("@message", "") == "Plugin Request Completed" && l.value("endpoint", "") == "queryData") done = l;
  EXPECT_EQ(done["statusSource"], "downstream") << err;

  std::vector<std::string> files = res["B"]["files"];
  ASSERT_EQ(files.size(), 2u);
  auto dumps = ArrowDump(files);
  // Node is needed just for reading the files back; the checks above have run by now.
  if (dumps.empty()) PEERS_MISSING("node or tests/peers/node_modules/apache-arrow missing (run npm ci in tests/peers)");
  ASSERT_EQ(dumps.size(), 2u);
  const json& a = dumps[0];
  EXPECT_TRUE(a["file"].get<bool>());
  // The meta entry is itself JSON text. The doubled backslash in the expectation stands for one in
  // the stored string, so the ampersand is kept there in escaped form.
  EXPECT_EQ(a["metadata"], json::parse(R"([["meta","{\"type\":\"timeseries-wide\",\"typeVersion\":[0,0],\"executedQueryString\":\"x \\u0026 y\"}"],["name","every type"],["refId","Q"]])"));
  EXPECT_EQ(a["fileBatches"], 1);
  EXPECT_EQ(a["batches"], json::parse("[2]"));
  // Fifteen element types, each as a plain column followed by its nullable twin. Index i / 2 picks
  // the type and an odd i means nullable: field 29 is entry 14, the nullable enum, stored as
  // Uint16.
  ASSERT_EQ(a["fields"].size(), 30u);
  const char* types[] = {"Int64", "Int8", "Int16", "Int32", "Uint8", "Uint16", "Uint32", "Uint64", "Float32",
                         "Float64", "Utf8", "Bool", "Timestamp<NANOSECOND>", "Binary", "Uint16"};
  const char* ts[] = {"number", "number", "number", "number", "number", "number", "number", "number",
                      "number", "number", "string", "boolean", "time", "other", "enum"};
  for (size_t i = 0; i < 30; ++i) {
    const json& f = a["fields"][i];
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(f["type"], types[i / 2]);
    EXPECT_EQ(f["nullable"], i % 2 == 1);
    const json& md = f["metadata"];
    // The tstype entry comes last, after labels or config where a field has them; that is why
    // those are looked up at index 0 below.
    EXPECT_EQ(md.back()[0], "tstype");
    EXPECT_EQ(md.back()[1], ts[i / 2]);
    // Nulls only where a nullable element is absent (the second row of each nullable column).
    const json& col = a["columns"][i];
    EXPECT_EQ(col[1].is_null(), i % 2 == 1) << col.dump();
    EXPECT_FALSE(col[0].is_null()) << col.dump();
  }
  EXPECT_EQ(a["fields"][0]["metadata"][0], json::parse(R"(["labels","{\"a\":\"a\\u003cb\"}"])"));
  EXPECT_EQ(a["fields"][2]["metadata"][0], json::parse(R"(["labels","{}"])"));
  EXPECT_EQ(a["fields"][3]["metadata"][0], json::parse(R"(["config","{\"unit\":\"ms\",\"min\":0,\"max\":1e+06}"])"));
  EXPECT_EQ(a["fields"][28]["metadata"][0], json::parse(R"(["config","{\"type\":{\"enum\":{\"text\":[\"low\",\"mid\",\"high\"]}}}"])"));
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so 64-bit integers are compared as
  // strings.
  EXPECT_EQ(a["columns"][0], json::parse(R"(["9007199254740993","-9223372036854775808"])"));
  EXPECT_EQ(a["columns"][15], json::parse(R"(["18446744073709551615",null])"));
  // Times are nanoseconds since the epoch: 1.50025 seconds after it and one millisecond before it.
  EXPECT_EQ(a["columns"][24], json::parse(R"(["1500250000","-1000000"])"));
  EXPECT_EQ(a["columns"][25], json::parse(R"(["1500250000",null])"));
  EXPECT_EQ(a["columns"][18][0], "NaN");
  EXPECT_EQ(a["columns"][20], json::parse(R"(["a<b",""])"));
  EXPECT_EQ(a["columns"][26], json::parse(R"(["{\"k\":[1,2]}","\"x\""])"));

  // A frame may have no record batch and still keep its field and its metadata, including an empty
  // name.
  const json& b = dumps[1];
  EXPECT_TRUE(b["file"].get<bool>());
  EXPECT_EQ(b["metadata"], json::parse(R"([["name",""],["refId","B"]])"));
  EXPECT_EQ(b["fileBatches"], 0);
  EXPECT_EQ(b["fields"].size(), 1u);
}

// Sets a new answer for A before each of three calls, so the results are told apart by nth.
TEST_F(DataE2E, BadFramesFailTheCall) {
  ASSERT_EQ(Host({"--query", "A",
                  R"({"frames":[{"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[1,2,3]]}}]})",
                  "--query-data", "--query", "A",
                  R"({"frames":[{"data":{"values":[[1]]},"schema":{"fields":[{"typeInfo":{"frame":"int8"}}]}}]})",
                  "--query-data", "--query", "A", R"({"frames":[{"schema":{}}], "bogus":1})", "--query-data"}),
            0)
      << err;
  EXPECT_EQ(Call("query-data", 0)["code"], "UNKNOWN");
  // The second field has no column in "values", so it stays at length 0 beside the 3 rows of the
  // first.
  EXPECT_EQ(Call("query-data", 0)["message"], "frame has different field lengths, field 0 is len 3 but field 1 is len 0");
  EXPECT_NE(Call("query-data", 1)["message"].get<std::string>().find(
                "fields is nil, malformed key order or frame without schema"),
            std::string::npos);
  EXPECT_NE(Call("query-data", 2)["message"].get<std::string>().find("bind l2: unexpected field: bogus"),
            std::string::npos);
  EXPECT_EQ(out.back()["status"], 0);  // the plugin outlived every bad call
}

TEST_F(DataE2E, StreamFramesByteForByte) {
  // JSON has no NaN or infinities: these rows hold null, and "entities" names them by index, here
  // NaN in row 1, Inf in row 2 and NegInf in row 3. The text is already in the writer's own form,
  // so it can be compared byte for byte.
  const std::string doc =
      R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64"}}]},"data":{"values":[[1,null,null,null,2.5]],"entities":[{"NaN":[1],"Inf":[2],"NegInf":[3]}]}})";
  // "nanos" holds what is below a millisecond: -1 ms plus 500000 ns is half a millisecond before
  // the epoch.
  const std::string timed =
      R"({"schema":{"name":"t","fields":[{"name":"time","type":"time","typeInfo":{"frame":"time.Time","nullable":true}}]},"data":{"values":[[-1,5,null]],"nanos":[[500000,1500,0]]}})";
  std::string body = "[" + doc + "," + timed + "]";
  // The last body spells the key "Schema"; at this level keys are case-sensitive and the stream
  // must fail.
  ASSERT_EQ(Host({"--body", body, "--run-stream", "both", "--body", body, "--run-stream", "data", "--body", body,
                  "--run-stream", "schema", "--body", "[{\"Schema\":1}]", "--run-stream", "both"}),
            0)
      << err;
  EXPECT_EQ(Call("run-stream", 0)["packets"], json::array({doc, timed}));
  EXPECT_EQ(Call("run-stream", 1)["packets"][0],
            R"({"data":{"values":[[1,null,null,null,2.5]],"entities":[{"NaN":[1],"Inf":[2],"NegInf":[3]}]}})");
  EXPECT_EQ(Call("run-stream", 2)["packets"][1],
            R"({"schema":{"name":"t","fields":[{"name":"time","type":"time","typeInfo":{"frame":"time.Time","nullable":true}}]}})");
  EXPECT_EQ(Call("run-stream", 3)["code"], "UNKNOWN");
  EXPECT_NE(Call("run-stream", 3)["message"].get<std::string>().find("bind l1: unexpected field: Schema"), std::string::npos);
}

TEST_F(DataE2E, AdmissionOnlyWithAHandler) {
  // Each --body serves the option after it, so the order of the arguments matters.
  ASSERT_EQ(Host({"--services", "--body", R"({"allowed":true})", "--admission", "--body",
                  R"({"allowed":false,"result":{"code":403,"message":"no"},"warnings":["w"],"object_bytes":"changed"})",
                  "--mutate", "--body", R"({"allowed":true,"object_bytes":"v2"})", "--convert", "v2"}),
            0)
      << err;
  // Copied by value, since Call returns a temporary and a reference into it would dangle.
  auto services = Call("services")["services"];
  EXPECT_NE(std::find(services.begin(), services.end(), "pluginv2.AdmissionControl"), services.end()) << services.dump();
  json v = Call("admission");
  EXPECT_EQ(v["allowed"], true);
  EXPECT_TRUE(v["result"].is_null());
  json m = Call("mutate");
  // A refusal still carries its warnings and the changed object.
  EXPECT_EQ(m["result"]["code"], 403);
  EXPECT_EQ(m["result"]["message"], "no");
  EXPECT_EQ(m["warnings"], json::array({"w"}));
  EXPECT_EQ(m["objectBytes"], "changed");
  EXPECT_EQ(Call("convert")["objectBytes"], "v2");

  // The shipped plugin: data queries unimplemented, no admission service.
  ASSERT_EQ(Host({"--services", "--query-data", "--admission"}, false), 0) << err;
  EXPECT_EQ(Call("query-data")["code"], "UNIMPLEMENTED");
  EXPECT_EQ(Call("query-data")["message"], "unimplemented");
  auto shipped = Call("services")["services"];
  EXPECT_EQ(std::find(shipped.begin(), shipped.end(), "pluginv2.AdmissionControl"), shipped.end());
  EXPECT_EQ(Call("admission")["code"], "UNIMPLEMENTED");
}

}  // namespace
