/*
 * Tests the functions that list the identifiers of each resource type for an export. A fixture
 * fills a fake server with two organisations, each holding more entries than fit on one of its
 * pages, and the tests call the listers through the resource registry. The lister data is shared
 * by the calls of one export and holds the result of the organisation search, so each test makes
 * its own. Besides the identifiers, the tests examine the recorded requests, because paging,
 * headers and repeated searches show only there.
 */
#include <gtest/gtest.h>

#include <thread>

#include "instance.h"
#include "resources/orvane/orvane.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing_instance::Instance;

// The lister receives its data as a std::any and checks the held type, so the shared_ptr itself is
// wrapped. Passing the same pointer to several calls makes them one export.
core::Result<std::vector<std::string>> List(const std::string& type, const std::shared_ptr<common::Client>& c,
                                            const std::shared_ptr<ListerData>& data) {
  return FindResource(type)->ListIDsFunc(core::Context::Background(), c, std::any(data));
}

class Listers : public ::testing::Test {
 protected:
  // The server is declared before the instance, since the instance is constructed from it. Tests
  // add their own handlers later, in front of this content.
  Listers() : inst(server) {
    for (int64_t org : {1, 2}) {
      auto& o = inst.orgs[org];
      int n = org == 1 ? 5 : 3;  // more than one page of 2
      for (int i = 0; i < n; ++i) {
        // The organisation is part of each name, as in "d1-0" or "f2-2", so an entry listed under
        // the wrong organisation is noticed.
        std::string s = std::to_string(org) + "-" + std::to_string(i);
        o.dashboards.push_back(
            {{"uid", "d" + s}, {"title", "D" + s}, {"id", i + 1}, {"version", 1}, {"_meta", json::object()}});
        o.folders.push_back({{"uid", "f" + s}, {"title", "F" + s}, {"id", 50 + i}, {"url", "/f"}});
        o.library.push_back({{"uid", "l" + s}, {"name", "L" + s}, {"kind", 1}, {"model", json::object()}});
        // Gives 100 to 104 for organisation 1 and 200 to 202 for organisation 2, so no annotation
        // id occurs twice.
        o.annotations.push_back({{"id", org * 100 + i}, {"text", "a"}});
        o.datasources.push_back({{"uid", "s" + s}, {"name", "S" + s}, {"readOnly", i == 1}});
      }
      // A library element of kind 2 is not a panel and must not turn up among the library panels.
      o.library.push_back({{"uid", "widget" + std::to_string(org)}, {"name", "W"}, {"kind", 2}});
    }
  }
  fakes::FakeOrvane server;
  Instance inst;
};

TEST_F(Listers, EveryOrganisationEveryPage) {
  auto c = testing_instance::NewClient(server);
  // One data object serves all five types below, so the organisations found for the first type are
  // reused by the others.
  auto data = NewListerData(false);
  struct Case {
    std::string type;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"orvane_dashboard", {"1:d1-0", "1:d1-1", "1:d1-2", "1:d1-3", "1:d1-4", "2:d2-0", "2:d2-1", "2:d2-2"}},
      {"orvane_folder", {"1:f1-0", "1:f1-1", "1:f1-2", "1:f1-3", "1:f1-4", "2:f2-0", "2:f2-1", "2:f2-2"}},
      {"orvane_library_panel", {"1:l1-0", "1:l1-1", "1:l1-2", "1:l1-3", "1:l1-4", "2:l2-0", "2:l2-1", "2:l2-2"}},
      // One unfiltered call per organisation: the query has no page parameter.
      {"orvane_annotation", {"1:100", "1:101", "1:102", "1:103", "1:104", "2:200", "2:201", "2:202"}},
      // Read-only data sources are left out.
      {"orvane_data_source", {"1:s1-0", "1:s1-2", "1:s1-3", "1:s1-4", "2:s2-0", "2:s2-2"}},
  };
  for (const auto& tc : cases) {
    auto got = List(tc.type, c, data);
    ASSERT_TRUE(got) << tc.type << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.type;
  }
  int orgSearches = 0;
  for (const auto& r : server.Requests()) {
    if (r.path == "/api/orgs") {
      ++orgSearches;
      // The organisation search spans organisations, so it carries a page number but no
      // organisation header.
      EXPECT_EQ(r.QueryKeys(), std::set<std::string>{"page"});
      EXPECT_FALSE(r.HasHeader("X-Orvane-Org-Id"));
    }
    if (r.path == "/api/search") {
      // The lister asks for 1000 entries, yet the fake answers with pages of two. A lister that
      // took a page shorter than its limit for the last one would miss d1-2 to d1-4.
      EXPECT_EQ(r.QueryValues("limit"), std::vector<std::string>{"1000"});
      EXPECT_EQ(r.QueryValues("page").size(), 1u);
      EXPECT_FALSE(r.Header("X-Orvane-Org-Id").empty());
    }
    if (r.path == "/api/library-elements") {
      EXPECT_EQ(r.QueryValues("kind"), std::vector<std::string>{"1"});
      EXPECT_EQ(r.QueryValues("perPage"), std::vector<std::string>{"100"});
    }
    if (r.path == "/api/annotations") {
      EXPECT_TRUE(r.query.empty()) << r.target;
    }
  }
  // Pages 1 and 2 hold the two organisations; page 3 is empty. Once per export.
  EXPECT_EQ(orgSearches, 2);
}

TEST_F(Listers, SingleOrganisationModeSearchesNoOrganisations) {
  auto c = testing_instance::NewClient(server, "tok");
  auto got = List("orvane_folder", c, NewListerData(true));
  ASSERT_TRUE(got) << got.error().message();
  // Without an organisation header the fake answers for organisation 1. The identifiers still get
  // the prefix 0, because in this mode no organisation number is looked up.
  EXPECT_EQ(*got, (std::vector<std::string>{"0:f1-0", "0:f1-1", "0:f1-2", "0:f1-3", "0:f1-4"}));
  for (const auto& r : server.Requests()) {
    EXPECT_NE(r.path, "/api/orgs");
    EXPECT_FALSE(r.HasHeader("X-Orvane-Org-Id"));
  }
}

TEST_F(Listers, OrganisationSearchStartsAtPageOneAndDropsRepeats) {
  // A server that answers every page with the same organisations, plus one
  // page that repeats an id.
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // An empty optional passes the request on to the fake's ordinary answers.
    if (r.path != "/api/orgs") return std::nullopt;
    auto page = r.QueryValues("page");
    if (page == std::vector<std::string>{"1"}) return fakes::Reply::JSON(200, R"([{"id":2},{"id":1}])");
    if (page == std::vector<std::string>{"2"}) return fakes::Reply::JSON(200, R"([{"id":1},{"id":2}])");
    return fakes::Reply::JSON(200, R"([{"id":1}])");
  });
  auto c = testing_instance::NewClient(server);
  auto data = NewListerData(false);
  auto orgs = data->OrgIDs(core::Context::Background(), *c->OrvaneAPI);
  ASSERT_TRUE(orgs) << orgs.error().message();
  // Order of first appearance is kept: page 1 brings 2 and 1, page 2 brings nothing new and ends
  // the search, so the last reply above is not used.
  EXPECT_EQ(*orgs, (std::vector<int64_t>{2, 1}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u) << "a page without a new organisation ends the search";
  EXPECT_EQ(reqs[0].QueryValues("page"), std::vector<std::string>{"1"});
}

TEST_F(Listers, FailedOrganisationSearchReachesEveryLister) {
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (r.path == "/api/orgs" && r.QueryValues("page") == std::vector<std::string>{"2"}) {
      return fakes::Reply::JSON(403, R"({"message":"boom"})");
    }
    return std::nullopt;
  });
  auto c = testing_instance::NewClient(server);
  auto data = NewListerData(false);
  std::vector<std::string> types = {"orvane_dashboard", "orvane_folder", "orvane_annotation", "orvane_library_panel"};
  // Each slot starts as a successful empty list, so a lister that wrote no error would fail the
  // checks below. The vector has its full size before the threads start, and each thread writes
  // only its own slot.
  std::vector<core::Result<std::vector<std::string>>> results(types.size(), std::vector<std::string>{});
  {
    // The inner block ends the life of the jthreads, which joins them before results and requests
    // are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < types.size(); ++i) {
      // The index is captured by value, since the loop changes it while the thread may still be
      // starting.
      threads.emplace_back([&, i] { results[i] = List(types[i], c, data); });
    }
  }
  int searches = 0;
  for (const auto& r : server.Requests()) searches += r.path == "/api/orgs";
  // Page 1 succeeds and page 2 fails, which makes two requests. The four threads share this one
  // failure; none of them starts a search again.
  EXPECT_EQ(searches, 2) << "one search per export";
  for (size_t i = 0; i < types.size(); ++i) {
    ASSERT_FALSE(results[i]) << types[i] << " exported a partial organisation list";
    EXPECT_NE(results[i].error().message().find("boom"), std::string::npos) << results[i].error().message();
  }
}

TEST_F(Listers, PerOrganisationFailureFailsTheType) {
  server.Handle([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // Only organisation 2 is refused.
    if (r.path == "/api/search" && r.Header("X-Orvane-Org-Id") == "2") return fakes::Reply::JSON(403, "{}");
    return std::nullopt;
  });
  auto got = List("orvane_dashboard", testing_instance::NewClient(server), NewListerData(false));
  // Organisation 1 lists fine, yet none of its identifiers come back on their own.
  ASSERT_FALSE(got) << ::testing::PrintToString(*got);
  EXPECT_EQ(got.error().status(), 403) << got.error().message();
  EXPECT_NE(got.error().message().find("(status 403)"), std::string::npos) << got.error().message();
  EXPECT_EQ(got.error().message().find("d1-"), std::string::npos) << got.error().message();
  // Shows that organisation 1 really was asked, so the error did not come from a lister that
  // stopped before it.
  bool org1Listed = false;
  for (const auto& r : server.Requests()) org1Listed |= r.path == "/api/search" && r.Header("X-Orvane-Org-Id") == "1";
  EXPECT_TRUE(org1Listed);
}

TEST_F(Listers, WrongListerDataOrNoServerClient) {
  // The lister is called directly here, because List accepts only the proper data type.
  auto lister = FindResource("orvane_dashboard")->ListIDsFunc;
  auto got = lister(core::Context::Background(), testing_instance::NewClient(server), std::any(42));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected data type: int");
  // A default-constructed client has no Orvane API; that is reported as an error before a request
  // could be made.
  got = lister(core::Context::Background(), std::make_shared<common::Client>(), std::any(NewListerData(true)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "client not configured for Orvane API");
}

}  // namespace
}  // namespace orvane
