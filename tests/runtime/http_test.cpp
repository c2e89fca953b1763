/*
 * Checks the adapter that turns a resource call into an HTTP-style request, and the responses that
 * come back from what the handler writes. The tests pass a handler to Call, which runs the adapter
 * against a Recorder and returns the recorded responses in sending order. Assertions then look at
 * the request the handler captured by reference, at the recorded responses, or at the status. The
 * mux is tested through the same adapter, so its paths arrive in the form the adapter builds.
 */
#include <gtest/gtest.h>

#include "core/context.h"
#include "runtime/http.h"

namespace backend {
namespace {

// Keeps a copy of each response, so a test can count the sends as well as read them. It reports
// success for each send, so a failure status seen by a test does not come from here.
struct Recorder : CallResourceResponseSender {
  std::vector<CallResourceResponse> sent;
  core::Status Send(const CallResourceResponse& r) override {
    sent.push_back(r);
    return core::Ok();
  }
};

struct Seen {
  HTTPRequest req;
};

// Runs one call to its end and returns what was sent. Without st the call's status is dropped, and
// a failed call shows up just as an empty list.
std::vector<CallResourceResponse> Call(HTTPHandler h, CallResourceRequest req, core::Status* st = nullptr) {
  Recorder rec;
  auto adapter = NewHTTPResourceHandler(std::move(h));
  auto s = adapter->CallResource(core::Context::Background(), req, rec);
  if (st) *st = s;
  return rec.sent;
}

TEST(HTTPAdapter, RebuildsTheRequest) {
  // The handler's path comes from Path, with a leading slash added when it lacks one, and the URL
  // supplies just the query. So "generate" with "/api/plugins/x/resources/generate?a=1&b=%20"
  // gives "/generate" and the still encoded "a=1&b=%20", while an empty path becomes "/".
  struct Case {
    std::string path, url, want_target, want_path, want_query;
  } cases[] = {{"generate", "/api/plugins/x/resources/generate?a=1&b=%20", "/generate?a=1&b=%20", "/generate", "a=1&b=%20"},
               {"", "", "/", "/", ""},
               {"/resource-types", "http://h/x", "/resource-types", "/resource-types", ""}};
  for (auto& c : cases) {
    HTTPRequest seen;
    CallResourceRequest req;
    req.Path = c.path;
    req.URL = c.url;
    req.Method = "POST";
    req.Headers["content-type"] = {"application/json"};
    Call([&](ResponseWriter&, const HTTPRequest& r) { seen = r; }, req);
    EXPECT_EQ(seen.Target, c.want_target);
    EXPECT_EQ(seen.Path, c.want_path);
    EXPECT_EQ(seen.RawQuery, c.want_query);
    EXPECT_FALSE(seen.Body.has_value());
    EXPECT_EQ(seen.Header.count("content-type"), 1u);
    // The header was set in lower case, so this lookup has to ignore case.
    EXPECT_EQ(seen.HeaderValue("Content-Type"), "application/json");
  }
}

TEST(HTTPAdapter, QueryValuesAreDecoded) {
  HTTPRequest r;
  r.RawQuery = "outputFormat=hcl&target=a+b&x=%2F";
  EXPECT_EQ(r.QueryValue("outputFormat"), "hcl");
  // A plus sign decodes to a space, as in form encoding. A missing key gives the empty string, so
  // callers can't tell it from an empty value.
  EXPECT_EQ(r.QueryValue("target"), "a b");
  EXPECT_EQ(r.QueryValue("x"), "/");
  EXPECT_EQ(r.QueryValue("missing"), "");
}

TEST(HTTPAdapter, BadURLOrMethodSendsNothing) {
  core::Status st;
  CallResourceRequest req;
  // A control character makes the URL invalid. The call must fail before a response goes out.
  req.URL = "/x\x01";
  EXPECT_TRUE(Call([](ResponseWriter&, const HTTPRequest&) {}, req, &st).empty());
  EXPECT_FALSE(st);
  // The URL is made valid again so that the space in the method is the one cause of the second
  // failure.
  req.URL = "/x";
  req.Method = "GE T";
  EXPECT_TRUE(Call([](ResponseWriter&, const HTTPRequest&) {}, req, &st).empty());
  EXPECT_FALSE(st);
}

TEST(HTTPAdapter, ResponseWriting) {
  CallResourceRequest req;
  req.Method = "GET";
  req.Body = "x";

  // A handler that writes nothing still produces exactly one response, a 200 with an empty body.
  auto nothing = Call([](ResponseWriter&, const HTTPRequest&) {}, req);
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(nothing[0].Status, 200);
  EXPECT_EQ(nothing[0].Body, "");

  auto html = Call([](ResponseWriter& w, const HTTPRequest&) { w.Write("<html><body>x</body></html>"); }, req);
  EXPECT_EQ(html.at(0).Headers["Content-Type"], (std::vector<std::string>{"text/html; charset=utf-8"}));

  // The content type is guessed from the body, and JSON is not among the recognised forms, so it
  // comes out as plain text. Handlers that return JSON have to set the header themselves, as the
  // next case does.
  auto json = Call([](ResponseWriter& w, const HTTPRequest&) { w.Write("{\"a\":1}"); }, req);
  EXPECT_EQ(json.at(0).Headers["Content-Type"], (std::vector<std::string>{"text/plain; charset=utf-8"}));

  auto preset = Call(
      [](ResponseWriter& w, const HTTPRequest&) {
        w.Header()["Content-Type"] = {"application/json"};
        w.Write("<html>");
      },
      req);
  EXPECT_EQ(preset.at(0).Headers["Content-Type"], (std::vector<std::string>{"application/json"}));

  // The first status wins, so the 500 is ignored. The headers are settled at that point too, which
  // is why the later Write adds no guessed Content-Type.
  auto status_first = Call(
      [](ResponseWriter& w, const HTTPRequest&) {
        w.WriteHeader(404);
        w.WriteHeader(500);
        w.Write("missing");
      },
      req);
  EXPECT_EQ(status_first.at(0).Status, 404);
  EXPECT_EQ(status_first.at(0).Headers.count("Content-Type"), 0u);

  // The second Flush has nothing new to send and must not add an empty response. The rest goes out
  // when the handler returns, as a continuation with status 0 and no headers, because the first
  // response already carried both.
  auto flushed = Call(
      [](ResponseWriter& w, const HTTPRequest&) {
        w.Write("one");
        w.Flush();
        w.Flush();
        w.Write("two");
      },
      req);
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].Body, "one");
  EXPECT_EQ(flushed[1].Status, 0);
  EXPECT_TRUE(flushed[1].Headers.empty());
  EXPECT_EQ(flushed[1].Body, "two");
}

TEST(Mux, ExactPathsAndNotFound) {
  Mux mux;
  mux.Handle("/generate", [](ResponseWriter& w, const HTTPRequest&) { w.Write("gen"); });
  // Returns the first response; at(0) throws if the call sent nothing, which fails the test
  // instead of reading past the end.
  auto serve = [&](std::string path) {
    CallResourceRequest req;
    req.Path = path;
    return Call([&](ResponseWriter& w, const HTTPRequest& r) { mux.Serve(w, r); }, req).at(0);
  };
  EXPECT_EQ(serve("generate").Body, "gen");
  // Paths match exactly, so the trailing slash makes this a different, unregistered path.
  auto missing = serve("/generate/");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  EXPECT_EQ(missing.Headers["X-Content-Type-Options"], (std::vector<std::string>{"nosniff"}));
}

}  // namespace
}  // namespace backend
