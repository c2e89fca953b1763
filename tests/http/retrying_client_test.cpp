/*
 * Runs transport::RetryingClient against an in-process fake server that records the requests it
 * gets. A test scripts the server's answers, makes a RoundTrip and then checks both sides: the
 * answer or error handed back, and how many requests arrived. Waiting is either replaced by a zero
 * rule or is itself what is tested, so the tests stay quick. The last test calls the backoff
 * function directly, without a server.
 */
#include "http/retrying_client.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/orvane/fake_orvane.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

transport::WaitRule NoWait() {
  return [](milliseconds, milliseconds, int, const transport::Response*) { return milliseconds(0); };
}

// retry_max counts the repeats after the first request, so giving up takes retry_max + 1 attempts:
// 4 gives 5, and 0 still sends one.
TEST(RetryingClient, RepeatsAndGivesUp) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // answered in turn, the last one from then on
    int retry_max;
    int attempts;
    int status;         // of the answer handed back, 0 for an error
    std::string error;  // after the method and URL
  };
  for (const Case& c : {
           Case{"FirstAnswerServes", {200}, 4, 1, 200, ""},
           Case{"ClientErrorNotRepeated", {404}, 4, 1, 404, ""},
           Case{"NotImplementedNotRepeated", {501}, 4, 1, 501, ""},
           Case{"RepeatedUntilItWorks", {503, 429, 500, 201}, 4, 4, 201, ""},
           Case{"GivesUpAfterTheLastRetry", {502}, 4, 5, 0, " giving up after 5 attempt(s)"},
           Case{"NoRetries", {429}, 0, 1, 0, " giving up after 1 attempt(s)"},
       }) {
    SCOPED_TRACE(c.name);
    fakes::FakeOrvane server;
    std::atomic<size_t> n{0};
    server.Handle([&](const fakes::RecordedRequest&) {
      // The request's position picks the status, held at the last entry: with {502} all five
      // requests read index 0, with four statuses the fourth request gets 201.
      size_t i = std::min(n++, c.statuses.size() - 1);
      return std::optional(fakes::Reply::JSON(c.statuses[i], "{}"));
    });
    transport::RetryingClient client({.retry_max = c.retry_max, .wait = NoWait()});
    transport::Request req;
    req.method = "POST";
    req.url = server.URL() + "/things?x=1";
    req.body = "payload";
    auto resp = client.RoundTrip(core::Context::Background(), req);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(c.attempts));
    for (const auto& r : reqs) EXPECT_EQ(r.body, "payload");  // the body goes again on every attempt
    if (c.status) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "POST " + req.url + c.error);
      // Giving up on a status leaves no cause, unlike the connection error in the next test.
      EXPECT_EQ(resp.error().cause(), nullptr);
    }
  }
}

TEST(RetryingClient, ConnectionErrorIsRepeatedThenNamedAsTheCause) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.drop = true;
    return std::optional(r);
  });
  transport::RetryingClient client({.retry_max = 2, .wait = NoWait()});
  transport::Request req;
  // The method stays unset and is reported as GET. The password is there to show that the message
  // masks it.
  req.url = "http://user:secret@" + server.Host() + "/x";
  auto resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(server.Requests().size(), 3u);
  const std::string prefix = "GET http://user:xxxxx@" + server.Host() + "/x giving up after 3 attempt(s): ";
  // Just the prefix is compared, as the cause's own text follows it. The search for the password
  // below covers that text too.
  EXPECT_EQ(resp.error().message().substr(0, prefix.size()), prefix);
  ASSERT_NE(resp.error().cause(), nullptr);
  EXPECT_EQ(resp.error().message().find("secret"), std::string::npos) << resp.error().message();
}

TEST(RetryingClient, CustomCheckEndsWithItsError) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) { return std::optional(fakes::Reply::JSON(418, "{}")); });
  // The decision says not to retry and carries an error, whose text ends the message after the
  // attempt count.
  transport::RetryingClient client({.check = [](const core::Context&, const transport::Response* r, const core::Error*) {
    return transport::RetryDecision{false, core::Error(fmt::format("refused {}", r ? r->status : 0))};
  }});
  transport::Request req;
  req.url = server.URL() + "/x";
  auto resp = client.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "GET " + req.url + " giving up after 1 attempt(s): refused 418");
}

TEST(RetryingClient, WaitEndsWithTheContext) {
  fakes::FakeOrvane server;
  server.Handle([](const fakes::RecordedRequest&) { return std::optional(fakes::Reply::JSON(503, "{}")); });
  // Both bounds are 30 s, so the first wait far outlasts the 200 ms context. One recorded request
  // shows that the call ended during that wait.
  transport::RetryingClient client({.wait_min = seconds(30), .wait_max = seconds(30)});
  transport::Request req;
  req.url = server.URL() + "/x";
  auto ctx = core::Context::Background().WithTimeout(milliseconds(200));
  auto resp = client.RoundTrip(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(resp.error().Is(core::kDeadlineExceeded)) << resp.error().message();
}

TEST(RetryingClient, DefaultBackoffDoublesWithinBounds) {
  // The minimum doubles once per attempt: 1 s at attempt 3 gives 8 s. Attempt 5 would give 32 s
  // and is held at 30 s, and attempt 40 must still meet that cap.
  const std::vector<std::pair<int, milliseconds>> cases = {
      {0, seconds(1)}, {1, seconds(2)}, {3, seconds(8)}, {4, seconds(16)}, {5, seconds(30)}, {40, seconds(30)}};
  for (const auto& [attempt, want] : cases)
    EXPECT_EQ(transport::DefaultBackoff(seconds(1), seconds(30), attempt, nullptr), want) << attempt;
  // Equal bounds: a fixed wait.
  EXPECT_EQ(transport::DefaultBackoff(seconds(7), seconds(7), 3, nullptr), seconds(7));
}

}  // namespace
