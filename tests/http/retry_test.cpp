/*
 * Checks the retry wrapper around the HTTP client by counting, timing and comparing the requests
 * that a scripted server records. The pattern matching is first tested alone, from a table and
 * without a server. The other tests script the replies with Scripted, build the transport over a
 * real HTTPClient with Retrying, and make one RoundTrip call that may turn into several requests.
 * What the caller gets is the outcome of the last attempt, or an error when the wait is cancelled
 * or a pattern is malformed.
 */
#include "http/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/orvane/fake_orvane.h"

namespace {

using namespace std::chrono_literals;

// Without patterns, 429 and the 5xx codes are retried. A lower-case x stands for any digit, so
// "50x" takes 503 but not 510, while a capital X matches no digit. Patterns are tried in order and
// the first match ends the search: 503 with "5xx" and "ba" succeeds, but 200 gets as far as "ba"
// and fails. "bad" has three characters, so it is no error and just never matches.
TEST(MatchRetryCode, Patterns) {
  struct Case {
    int code;
    std::vector<std::string> patterns;
    bool retry;
    std::string error;
  } cases[] = {
      {429, {}, true, ""},
      {500, {}, true, ""},
      {599, {}, true, ""},
      {404, {}, false, ""},
      {200, {}, false, ""},
      {503, {"50x"}, true, ""},
      {510, {"50x"}, false, ""},
      {500, {"X00"}, false, ""},
      {500, {"5x"}, false, "invalid retry status code: 5x"},
      {503, {"5xx", "bad"}, true, ""},
      {200, {"5xx", "bad"}, false, ""},
      {200, {"5xx", "ba"}, false, "invalid retry status code: ba"},
      {503, {"5xx", "ba"}, true, ""},
      {429, {"429"}, true, ""},
      {428, {"429"}, false, ""},
  };
  for (const auto& c : cases) {
    auto r = transport::matchRetryCode(c.code, c.patterns);
    // A non-empty error means the call must fail, and the retry field of that row is then ignored.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.code << ": " << r.error().message();
      EXPECT_EQ(*r, c.retry) << c.code;
    }
  }
}

// Answers requests from a list in order and repeats the last entry: with 503 and 200, the first
// three requests get 503, 200, 200. The list must not be empty, because size() - 1 would wrap
// around. The handler keeps a pointer to this object, so it has to stay where it was built.
struct Scripted {
  fakes::FakeOrvane server;
  std::vector<fakes::Reply> replies;
  std::atomic<size_t> next{0};
  explicit Scripted(std::vector<fakes::Reply> r) : replies(std::move(r)) {
    server.Handle([this](const fakes::RecordedRequest&) -> std::optional<fakes::Reply> {
      size_t i = next++;
      return replies[std::min(i, replies.size() - 1)];
    });
  }
};

// retries counts the attempts after the first one, so 2 allows three requests. A wait of zero
// selects the doubling wait instead of a fixed one, and an empty codes list selects the default
// codes.
transport::RetryableTransport Retrying(int retries, std::chrono::milliseconds wait, std::vector<std::string> codes = {}) {
  transport::RetryableTransport t;
  t.Transport = std::make_shared<transport::HTTPClient>();
  t.NumRetries = retries;
  t.RetryTimeout = wait;
  t.RetryStatusCodes = std::move(codes);
  return t;
}

transport::Request Get(const fakes::FakeOrvane& s) {
  transport::Request req;
  req.url = s.URL() + "/api/search";
  return req;
}

// Running out of retries is not an error: the last answer is returned as it came. In the last row,
// 510 would be retried by default, but a given pattern list replaces the defaults.
TEST(RetryableTransport, AttemptsAndResults) {
  struct Case {
    std::string name;
    int retries;
    std::vector<int> statuses;
    std::vector<std::string> codes;
    size_t attempts;
    int result;
  } cases[] = {
      {"no retries", 0, {503}, {}, 1, 503},
      {"always 503", 2, {503}, {}, 3, 503},
      {"503 then 200", 3, {503, 200}, {}, 2, 200},
      {"404 is not retried", 3, {404, 200}, {}, 1, 404},
      {"429 retried", 1, {429, 202}, {}, 2, 202},
      {"50x skips 510", 2, {510, 200}, {"50x"}, 1, 510},
  };
  for (const auto& c : cases) {
    std::vector<fakes::Reply> replies;
    // Each body carries its own status, so the check below shows that body and status come from
    // the same attempt.
    for (int s : c.statuses) replies.push_back(fakes::Reply::JSON(s, R"({"n":)" + std::to_string(s) + "}"));
    Scripted s(replies);
    auto t = Retrying(c.retries, 10ms, c.codes);
    auto req = Get(s.server);
    auto resp = t.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.result) << c.name;
    EXPECT_EQ(resp->body, R"({"n":)" + std::to_string(c.result) + "}") << c.name << ": the last body stays readable";
    EXPECT_EQ(s.server.Requests().size(), c.attempts) << c.name;
  }
}

// Patterns are looked at only once there is a status to match, so one request goes out before the
// error. The error then takes the place of the 503 answer.
TEST(RetryableTransport, MalformedPatternFailsAfterTheFirstAnswer) {
  Scripted s({fakes::Reply::JSON(503, "{}")});
  auto t = Retrying(3, 10ms, {"5x"});
  auto req = Get(s.server);
  auto resp = t.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "invalid retry status code: 5x");
  EXPECT_EQ(s.server.Requests().size(), 1u);
}

TEST(RetryableTransport, FixedWaitBetweenAttempts) {
  Scripted s({fakes::Reply::JSON(500, "{}")});
  auto t = Retrying(2, 300ms);
  auto req = Get(s.server);
  ASSERT_TRUE(t.RoundTrip(core::Context::Background(), req));
  auto reqs = s.server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 1; i < reqs.size(); ++i) {
    auto gap = reqs[i].at - reqs[i - 1].at;
    // The lower limit is 10ms under the configured wait to allow for imprecise timestamps.
    EXPECT_GE(gap, 290ms);
    EXPECT_LT(gap, 2s);
  }
}

// Only the first step of the doubling wait is measured. The upper limit of 3.5s would catch a wait
// that had already doubled to four seconds.
TEST(RetryableTransport, DoublingWaitStartsAtTwoSeconds) {
  Scripted s({fakes::Reply::JSON(503, "{}"), fakes::Reply::JSON(200, "{}")});
  auto t = Retrying(1, 0ms);
  auto req = Get(s.server);
  ASSERT_TRUE(t.RoundTrip(core::Context::Background(), req));
  auto reqs = s.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].at - reqs[0].at, 1900ms);
  EXPECT_LT(reqs[1].at - reqs[0].at, 3500ms);
}

// The cancel at 200ms falls into the first 10s wait. The call must then report the cancellation,
// not the 503 it already had, and send nothing more.
TEST(RetryableTransport, CancelledRequestStopsWaitingAtOnce) {
  Scripted s({fakes::Reply::JSON(503, "{}")});
  auto t = Retrying(5, 10s);
  auto ctx = core::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto req = Get(s.server);
  auto start = std::chrono::steady_clock::now();
  auto resp = t.RoundTrip(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::kCanceled)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(s.server.Requests().size(), 1u);
}

// The first connection is dropped without an answer. The body has to be sent again from its start,
// since one used up by the first attempt would arrive empty or cut short.
TEST(RetryableTransport, ConnectionErrorsAreRetriedWithTheWholeBody) {
  fakes::Reply drop;
  drop.drop = true;
  Scripted s({drop, fakes::Reply::JSON(200, "{}")});
  auto t = Retrying(2, 10ms);
  transport::Request req;
  req.method = "POST";
  req.url = s.server.URL() + "/api/dashboards/db";
  req.body = R"({"dashboard":{"title":"x"}})";
  auto resp = t.RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = s.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[1].body, R"({"dashboard":{"title":"x"}})");
}

// The single scripted entry repeats, so both attempts are dropped. No answer exists to hand back,
// unlike after repeated 503s, and the call returns an error.
TEST(RetryableTransport, LastConnectionErrorIsTheResult) {
  fakes::Reply drop;
  drop.drop = true;
  Scripted s({drop});
  auto t = Retrying(1, 10ms);
  auto req = Get(s.server);
  auto resp = t.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(s.server.Requests().size(), 2u);
}

// The configured headers replace those of the request instead of adding to them, so Accept must
// hold exactly one value. The loop checks the first attempt as well as the retry.
TEST(RetryableTransport, ExtraHeadersOnEveryAttemptReplacingTheRequests) {
  Scripted s({fakes::Reply::JSON(503, "{}"), fakes::Reply::JSON(200, "{}")});
  auto t = Retrying(1, 10ms);
  t.HTTPHeaders = {{"x-extra", "1"}, {"Accept", "text/plain"}};
  auto req = Get(s.server);
  req.headers.Set("Accept", "application/json");
  ASSERT_TRUE(t.RoundTrip(core::Context::Background(), req));
  for (const auto& r : s.server.Requests()) {
    EXPECT_EQ(r.Header("X-Extra"), "1");
    EXPECT_EQ(r.Headers("Accept"), std::vector<std::string>{"text/plain"});
  }
}

}  // namespace
