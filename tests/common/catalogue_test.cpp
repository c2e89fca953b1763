/*
 * Checks the records that describe resources and data sources, and the client they work with:
 * joining paths to its base URL, parsing URLs, attaching a lister, rendering import examples and
 * getting the client back out of untyped provider data. The tests share no state; each builds its
 * own records, and WithBase supplies the clients for the URL table.
 */
#include "common/catalogue.h"

#include <gtest/gtest.h>

#include "schema/schema.h"

namespace common {
namespace {

// Fills the URL text and its parsed form from one string, so the two cannot disagree.
std::shared_ptr<Client> WithBase(const std::string& url) {
  auto c = std::make_shared<Client>();
  c->OrvaneAPIURL = url;
  c->OrvaneAPIURLParsed = ParsedURL::Parse(url).value();
  return c;
}

// A base path that the given path already starts with is not doubled, and dot segments are
// resolved after the join: /sub with /../../etc climbs out to /etc. An escape already present
// stays as it is, so %2F does not become %252F.
TEST(OrvaneSubpath, JoinsUnderTheBaseURL) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://o.example/sub", "/sub/d/x", "https://o.example/sub/d/x"},
      {"https://o.example/sub", "/d/x", "https://o.example/sub/d/x"},
      // The prefix is compared on characters, not on segments.
      {"https://o.example/sub", "/subway", "https://o.example/sub/way"},
      {"https://o.example", "/d/x", "https://o.example/d/x"},
      {"https://o.example/", "d/x", "https://o.example/d/x"},
      {"https://o.example/sub", "/d/../e/./f/", "https://o.example/sub/e/f/"},
      {"https://o.example/sub", "/../../etc", "https://o.example/etc"},
      {"http://127.0.0.1:3000/a/b", "/a/b/d/uid/slug", "http://127.0.0.1:3000/a/b/d/uid/slug"},
      // A path never turns into a query or a fragment.
      {"https://o.example", "/d/a?b#c d", "https://o.example/d/a%3Fb%23c%20d"},
      {"https://o.example", "/d/a%2Fb", "https://o.example/d/a%2Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithBase(c.base)->OrvaneSubpath(c.path), c.want) << c.base << " " << c.path;
}

TEST(ParsedURL, RoundTrips) {
  auto u = ParsedURL::Parse("https://user:pw@h:8443/p/q?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "h:8443");
  EXPECT_EQ(u->path, "/p/q");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->String(), "https://user:pw@h:8443/p/q?x=1#f");
  // A control character such as a line break makes parsing fail.
  EXPECT_FALSE(ParsedURL::Parse("https://h/a\nb"));
}

TEST(Catalogue, ConstructorsFillTheRecords) {
  auto id = NewResourceID({OptionalIntIDField("orgID"), StringIDField("uid")});
  auto schema = std::make_shared<schema::Resource>();
  auto r = NewLegacySDKResource(CategoryOrvaneOSS, "orvane_dashboard", id, schema);
  EXPECT_EQ(r->Name, "orvane_dashboard");
  EXPECT_EQ(r->Category, "Orvane OSS");
  EXPECT_EQ(r->Schema, schema);
  EXPECT_FALSE(r->ListIDsFunc);
  EXPECT_FALSE(r->PluginFrameworkSchema);

  // The lister is attached to the record itself and the same pointer comes back, so the call can
  // be chained and its effect is visible through r.
  auto same = r->WithLister([](const core::Context&, const std::shared_ptr<Client>&,
                               const std::any&) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"1:a"};
  });
  EXPECT_EQ(same.get(), r.get());
  auto ids = r->ListIDsFunc(core::Context::Background(), std::make_shared<Client>(), {});
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front(), "1:a");

  auto ds = NewLegacySDKDataSource(CategoryAlerting, "orvane_x", schema);
  EXPECT_EQ(ds->Category, "Alerting");
  EXPECT_EQ(ds->Schema, schema);
}

TEST(Catalogue, CategoriesHaveTheirTexts) {
  EXPECT_EQ(CategoryOrvaneEnterprise, "Orvane Enterprise");
  EXPECT_EQ(CategoryCloud, "Cloud");
  EXPECT_EQ(CategoryMachineLearning, "Machine Learning");
  EXPECT_EQ(CategorySLO, "SLO");
  EXPECT_EQ(CategoryRotavo, "Rotavo");
  EXPECT_EQ(CategorySyntheticMonitoring, "Synthetic Monitoring");
}

// A leading optional field gives two commands, the short form first; a format with only required
// fields gives one. The schema is null here, so the example has to come from the name and the id
// format alone.
TEST(Catalogue, ImportExample) {
  auto two = NewLegacySDKResource(CategoryOrvaneOSS, "orvane_folder",
                                  NewResourceID({OptionalIntIDField("orgID"), StringIDField("uid")}), nullptr);
  EXPECT_EQ(two->ImportExample(),
            "terraform import orvane_folder.name \"{{ uid }}\"\n"
            "terraform import orvane_folder.name \"{{ orgID }}:{{ uid }}\"\n");
  auto one = NewLegacySDKResource(CategoryOrvaneOSS, "orvane_user", NewResourceID({IntIDField("id")}), nullptr);
  EXPECT_EQ(one->ImportExample(), "terraform import orvane_user.name \"{{ id }}\"\n");
}

// Another type or an empty holder gives a null client, which a caller has to check for.
TEST(Catalogue, ClientFromProviderData) {
  auto c = std::make_shared<Client>();
  EXPECT_EQ(ClientFromProviderData(std::any(c)), c);
  EXPECT_EQ(ClientFromProviderData(std::any(42)), nullptr);
  EXPECT_EQ(ClientFromProviderData(std::any()), nullptr);
}

}  // namespace
}  // namespace common
