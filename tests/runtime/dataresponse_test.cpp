/*
 * Checks the forms in which query results and admission messages leave and enter the runtime: JSON
 * text, protobuf messages, and the HTTP status derived from an error. Written JSON is compared as
 * whole strings, so key order, spacing and left-out keys are pinned along with the values. The
 * status cases use real failures on loopback sockets: a listener that stays mute gives time-outs,
 * and the same listener closed again gives refused connections. The resulting errors then go
 * through one function that maps an error and its causes to a status code.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "backend.pb.h"
#include "core/context.h"
#include "core/syserror.h"
#include "data/frame.h"
#include "http/http.h"
#include "runtime/admission.h"
#include "runtime/convert.h"
#include "runtime/dataresponse.h"
#include "runtime/netconn.h"

namespace backend {
namespace {

TEST(DataResponseJSON, WriterForms) {
  struct Case {
    const char* name;
    DataResponse r;
    std::string want;
  };
  // An engaged but empty frame list differs from none at all: the first is written as "frames":[],
  // the second leaves the key out.
  DataResponse empty_frames;
  empty_frames.Frames.emplace();
  DataResponse failed;
  failed.Error = core::Error("boom");
  failed.ErrorSource = "downstream";
  DataResponse timed_out;
  // No status is set here, so the writer derives it from the error. The time-out sits in the
  // cause, not in the outer "slow" error, and still turns 500 into 504.
  timed_out.Error = core::Error("slow").SetCause(core::Error(core::kTimeout));
  DataResponse odd;
  // 700 is no valid HTTP status. The writer does not fail on it but drops the status key too,
  // which leaves an empty object.
  odd.Status = 700;
  Case cases[] = {
      {"no frames", DataResponse{}, R"({"status":200})"},
      {"empty frame list", std::move(empty_frames), R"({"status":200,"frames":[]})"},
      {"error", std::move(failed), R"({"error":"boom","errorSource":"downstream","status":500})"},
      {"status from the cause", std::move(timed_out), R"({"error":"slow","errorSource":"","status":504})"},
      {"invalid status", std::move(odd), R"({})"},
  };
  for (auto& c : cases) {
    auto got = MarshalDataResponseJSON(c.r);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The fallback goes by missing phrase and not by status class: 299 lies in the success range and
// still reads "Internal Server Error".
TEST(Status, StandardReasonPhrases) {
  const std::pair<int32_t, const char*> cases[] = {
      {100, "Continue"},        {200, "OK"},
      {203, "Non-Authoritative Information"}, {302, "Found"},
      {308, "Permanent Redirect"}, {404, "Not Found"},
      {418, "I'm a teapot"},    {422, "Unprocessable Entity"},
      {451, "Unavailable For Legal Reasons"}, {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      // Statuses without a phrase take that of 500.
      {299, "Internal Server Error"}, {600, "Internal Server Error"}, {0, "Internal Server Error"},
  };
  for (auto [status, phrase] : cases) EXPECT_EQ(StatusText(status), phrase) << status;
}

// A listening socket on 127.0.0.1 that accepts and never writes.
struct Silent {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stays 0 until the constructor reads back the port that the kernel picked.
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel assigns a free one and tests running side
    // by side do not collide.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes handshakes for queued connections by itself. A client's dial therefore
    // succeeds although nothing here calls accept, and only a later read finds the peer mute.
    listen(fd, 16);
    // The chosen port is known only after bind. It comes back in network byte order, hence the
    // ntohs below.
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Silent() { close(fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// An address where nothing listens.
std::string RefusingAddress() {
  // The listener supplies a port that was free a moment ago. Its destructor closes the socket when
  // this function ends, so a later dial to that port is refused.
  Silent s;
  std::string address = s.Address();
  return address;  // closed on return
}

// Turns an unexpected success into a plain error. Such an error maps to 500, so a case that wants
// 502 or 504 fails with the text "no failure" instead of reading an error that does not exist.
core::Error Failure(const core::Status& st) { return st ? core::Error("no failure") : st.error(); }
template <typename T>
core::Error Failure(const core::Result<T>& r) {
  return r ? core::Error("no failure") : r.error();
}

TEST(Status, GuessedFromTheErrorsOfEachLayer) {
  const auto ctx = core::Context::Background();
  Silent silent;
  transport::HTTPClient http;

  // The dial succeeds from the listen queue, and the read then waits for a byte that is never
  // sent. The 504 thus comes from the read and not from connecting.
  auto read_timeout = [&] {
    auto conn = net::DialTCP(ctx, silent.Address(), std::chrono::milliseconds(50), {});
    if (!conn) return conn.error();
    char c;
    return Failure((*conn)->ReadFull(&c, 1));
  };
  // Plays a proxy that hangs up before answering. The helper thread accepts one connection and
  // closes it at once, so the SOCKS handshake finds the stream ended and the failure counts as a
  // bad gateway, 502.
  auto socks_eof = [&] {
    Silent proxy;
    std::thread closer([&] { close(accept(proxy.fd, nullptr, nullptr)); });
    auto conn = net::DialTCP(ctx, proxy.Address(), std::chrono::seconds(5), {});
    // Joining here makes sure that the proxy side is closed before the handshake starts. It also
    // has to come before either return, since destroying a joinable thread ends the process.
    closer.join();
    if (!conn) return conn.error();
    return Failure(net::SocksConnect(**conn, "example.invalid:80", std::nullopt));
  };
  auto request = [&](const std::string& address, const core::Context& c) {
    transport::Request req;
    req.url = "http://" + address + "/";
    return Failure(http.RoundTrip(c, req));
  };

  struct Case {
    const char* name;
    core::Error err;
    int32_t want;
  };
  // The failures happen while this array is being filled, row by row. The 100 ms deadline starts
  // when its own row is built, so the slower rows above do not use it up. The last row hides the
  // time-out under three outer errors to show that the whole cause chain is searched.
  const Case cases[] = {
      {"plain error", core::Error("boom"), 500},
      {"read time-out", read_timeout(), 504},
      {"refused dial", Failure(net::DialTCP(ctx, RefusingAddress(), std::chrono::seconds(5), {})), 502},
      {"SOCKS dialer", socks_eof(), 502},
      {"HTTP request refused", request(RefusingAddress(), ctx), 502},
      {"HTTP request past its deadline", request(silent.Address(), ctx.WithTimeout(std::chrono::milliseconds(100))),
       504},
      {"permission denied", core::MarkErrno(core::Error("open /x: Permission denied"), EACCES), 401},
      {"connection refused system error", core::MarkErrno(core::Error("connect: Connection refused"), ECONNREFUSED),
       502},
      {"time-out three causes down",
       core::Error("a").SetCause(core::Error("b").SetCause(core::Error("c").SetCause(core::Error(core::kTimeout)))),
       504},
  };
  for (const Case& c : cases) EXPECT_EQ(ResponseStatusFromError(c.err), c.want) << c.name << ": " << c.err.message();
}

TEST(DataResponseJSON, ReadWriteAndCopies) {
  QueryDataResponse q;
  // The keys arrive as B, C, A to show that the writer sorts them. C has an error with no status,
  // and the percent sign in its text must survive as plain text.
  ASSERT_TRUE(UnmarshalQueryDataResponseJSON(
      R"({"results":{"B":{"status":404},"C":{"error":"50% done","errorSource":"plugin"},"A":{"frames":[{"schema":{"refId":"x","fields":[]}}]}}})", q));
  ASSERT_TRUE(q.Responses);
  EXPECT_EQ(q.Responses->at("B").Status, 404);
  EXPECT_FALSE(q.Responses->at("B").Frames);
  EXPECT_EQ(q.Responses->at("C").Error->message(), "50% done");
  auto text = MarshalQueryDataResponseJSON(q);
  ASSERT_TRUE(text);
  // A had no status and no error, so it is written with 200, and its frame gains an empty data
  // part. B keeps its 404. C gets 500 because of its error.
  EXPECT_EQ(*text,
            R"({"results":{"A":{"status":200,"frames":[{"schema":{"refId":"x","fields":[]},"data":{"values":[]}}]},)"
            R"("B":{"status":404},"C":{"error":"50% done","errorSource":"plugin","status":500}}})");
  QueryDataResponse copy;
  DeepCopyInto(q, copy);
  EXPECT_EQ(*MarshalQueryDataResponseJSON(copy), *text);
  // Equal text alone would not tell a deep copy from a shared one. The frames are held by pointer,
  // so differing pointers show that the frame itself was cloned.
  EXPECT_NE(copy.Responses->at("A").Frames->at(0), q.Responses->at("A").Frames->at(0));

  struct Bad {
    const char* in;
    const char* want;
  };
  // Each want is only a fragment of the message. Repeated keys, unknown keys and a fractional
  // status are all refused, and l1 or l2 tells whether the unknown key stood in the outer object
  // or in one response.
  const Bad bad[] = {
      {R"({"results":{},"results":{}})", "read results: already found results"},
      {R"({"foo":1})", "bind l1: unexpected field: foo"},
      {R"({"results":{"A":{"frame":[]}}})", "bind l2: unexpected field: frame"},
      {R"({"results":{"A":{"status":1.5}}})", "ReadInt32"},
  };
  for (auto& b : bad) {
    QueryDataResponse r;
    auto st = UnmarshalQueryDataResponseJSON(b.in, r);
    ASSERT_FALSE(st) << b.in;
    EXPECT_NE(st.error().message().find(b.want), std::string::npos) << st.error().message();
  }
}

TEST(DataResponseProto, FramesStatusAndRefIDs) {
  QueryDataResponse q;
  q.Responses.emplace();
  DataResponse r;
  r.Frames.emplace();
  r.Frames->push_back(std::make_shared<data::Frame>());
  (*q.Responses)["B"] = r;
  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(convert::ToProto(q, out));
  // The map holds a copy of r, but both copies point to the same frame. The conversion writes the
  // map key into that frame as its RefID, which is why the change shows through r.
  EXPECT_EQ(r.Frames->at(0)->RefID, "B");
  EXPECT_EQ(out.responses().at("B").frames_size(), 1);
  // No status was set and there is no error, so 200 goes out.
  EXPECT_EQ(out.responses().at("B").status(), 200);
  (*q.Responses)["C"].Frames.emplace(1);  // a missing frame
  pluginv2::QueryDataResponse out2;
  // One null frame in C fails the whole conversion, even though B converted without trouble
  // before.
  auto st = convert::ToProto(q, out2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame can not be nil");
}

TEST(Admission, JSONFormsLeaveEmptyKeysOut) {
  auto pc = std::make_shared<AppInstanceSettings>();
  // The space after the colon is deliberate: JSONData is embedded as it stands, and the expected
  // text below keeps that space.
  pc->JSONData = R"({"orvaneUrl": "http://o"})";
  // Filled in to show that it stays out of the output. Neither this map nor the OrvaneConfig set
  // below appears in the expected JSON.
  pc->DecryptedSecureJSONData = std::make_shared<const StringMap>(StringMap{{"orvaneAuth", "s3cr3t"}});
  pc->APIVersion = "v1";
  AdmissionRequest full;
  full.PluginContext.OrgID = 2;
  full.PluginContext.PluginID = "p";
  full.PluginContext.User = std::make_shared<User>(User{.Login = "ada"});
  full.PluginContext.AppInstanceSettings = pc;
  full.PluginContext.OrvaneConfig =
      std::make_shared<OrvaneCfg>(std::make_shared<const StringMap>(StringMap{{"OV_APP_CLIENT_SECRET", "s3cr3t"}}));
  full.Operation = AdmissionRequestOperation::Update;
  full.Kind = {"g", "v1", "K"};
  full.ObjectBytes = "{}";
  full.OldObjectBytes = "<a&b>";
  ConversionRequest conversion;
  conversion.Kind.Kind = "K";
  conversion.TargetVersion = "v2";
  struct Case {
    std::string got, want;
  };
  // Fields with zero values are left out at each level, which covers a false Allowed, an empty
  // Kind and a Result that is present but has nothing in it. Update is written as the number 1.
  const Case cases[] = {
      {MarshalJSON(GroupVersionKind{}), "{}"},
      {MarshalJSON(GroupVersionKind{.Group = "g", .Kind = "K"}), R"({"group":"g","kind":"K"})"},
      {MarshalJSON(AdmissionRequest{}), "{}"},
      {MarshalJSON(full),
       R"({"pluginContext":{"OrgID":2,"PluginID":"p","User":{"Login":"ada"},)"
       R"("AppInstanceSettings":{"JSONData":{"orvaneUrl": "http://o"},"APIVersion":"v1"}},)"
       R"("operation":1,"kind":{"group":"g","version":"v1","kind":"K"},"object_bytes":"e30=",)"
       R"("old_object_bytes":"PGEmYj4="})"},
      {MarshalJSON(conversion), R"({"kind":{"kind":"K"},"target_version":"v2"})"},
      {MarshalJSON(StatusResult{.Message = "<no>", .Code = 403}), R"({"message":"\u003cno\u003e","code":403})"},
      {MarshalJSON(ValidationResponse{}), "{}"},
      {MarshalJSON(ValidationResponse{.Allowed = true, .Warnings = {"w1", "w2"}}),
       R"({"allowed":true,"warnings":["w1","w2"]})"},
      {MarshalJSON(MutationResponse{.Result = StatusResult{.Status = "Failure"}, .ObjectBytes = "x"}),
       R"({"result":{"status":"Failure"},"object_bytes":"eA=="})"},
      {MarshalJSON(ConversionResponse{.Allowed = true, .Result = StatusResult{}}), R"({"allowed":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Admission, OperationNamesAndConversion) {
  EXPECT_EQ(String(AdmissionRequestOperation::Update), "UPDATE");
  // A value without a name is printed as its decimal number.
  EXPECT_EQ(String(static_cast<AdmissionRequestOperation>(7)), "7");
  pluginv2::AdmissionRequest msg;
  msg.set_object_bytes("o");
  auto req = convert::FromProto(msg);
  // The message carries no kind, and that converts to three empty strings rather than to an error.
  EXPECT_EQ(req.Kind.Group + req.Kind.Version + req.Kind.Kind, "");
  EXPECT_EQ(req.ObjectBytes, "o");
  pluginv2::ValidationResponse v;
  convert::ToProto(ValidationResponse{.Allowed = true}, v);
  EXPECT_TRUE(v.allowed());
  // A missing Result stays missing in the message and does not become an empty one.
  EXPECT_FALSE(v.has_result());
  EXPECT_EQ(v.warnings_size(), 0);
}

}  // namespace
}  // namespace backend
