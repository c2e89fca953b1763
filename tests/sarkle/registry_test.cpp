/*
 * Checks how a registry built from providers finds, orders and consults handlers, and how target
 * strings select kinds and single resources. The registry tests build fake providers from pairs of
 * kind and folder flag, hand them to NewRegistry, and reach handlers through the provider's made
 * map to compare or reprogram them. Hooks such as sort and detect are set after the registry is
 * built, which works because the map and the registry refer to the same handler objects. The
 * target tests are tables of inputs and expected answers and need no registry.
 */
#include "sarkle/registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes.h"

namespace sarkle {
namespace {

using testing::FakeHandler;
using testing::FakeProvider;
using testing::FakeProxyProvider;

// The result is dereferenced unchecked, so kind and name must be ones that NewResource accepts.
Resource Doc(const std::string& kind, const std::string& name) {
  return *NewResource("g/v1alpha1", kind, name, Value::object());
}

// A kind offered by two providers stays in HandlerOrder twice, while lookup by kind gives the
// handler of the provider listed last.
TEST(RegistryTest, KindsSharedByTwoProvidersKeepTheLaterHandler) {
  auto p1 = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{
      {"Datasource", false}, {"Dashboard", true}});
  auto p2 = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{{"Dashboard", false}});
  Registry r = NewRegistry({p1, p2});

  ASSERT_EQ(r.Providers.size(), 2u);
  ASSERT_EQ(r.HandlerOrder.size(), 3u);
  EXPECT_EQ(r.HandlerOrder[0]->Kind(), "Datasource");
  // Compared by address, because both handlers report the same kind and nothing but identity tells
  // them apart.
  EXPECT_EQ(r.HandlerOrder[1].get(), p1->made["Dashboard"]);
  EXPECT_EQ(r.HandlerOrder[2].get(), p2->made["Dashboard"]);
  auto h = r.GetHandler("Dashboard");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->get(), p2->made["Dashboard"]);
  // p1 registered this kind with true and p2 with false, so the flag also shows which handler was
  // found.
  EXPECT_FALSE((*h)->UsesFolders());
  EXPECT_EQ((*h)->APIVersion(), "sarkle.test/v1alpha1");

  // Sort passes the kind's group through both handlers; the second pass
  // replaces entries in place.
  Resources sorted = r.Sort(NewResources({Doc("Dashboard", "a"), Doc("Datasource", "d"), Doc("Team", "t")}));
  std::vector<std::string> names;
  for (const auto& d : sorted.AsList()) names.push_back(d.String());
  // Team has no handler, so its document is dropped, and Dashboard.a appears once although two
  // handlers sorted it.
  EXPECT_EQ(names, (std::vector<std::string>{"Datasource.d", "Dashboard.a"}));
}

// Lookup respects case, so "dashboard" misses the handler for "Dashboard". The error names the
// kind in its message and still answers to Is with the sentinel.
TEST(RegistryTest, GetHandlerIsExactAndWrapsTheSentinel) {
  auto p = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{{"Dashboard", true}});
  Registry r = NewRegistry({p});
  auto miss = r.GetHandler("dashboard");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrHandlerNotFound));
  EXPECT_EQ(r.GetHandler("Team").error().message(), "couldn't find a handler for Team: handler not found");
}

TEST(RegistryTest, SortUsesEachHandlersOrder) {
  auto p = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{
      {"DashboardFolder", false}, {"Dashboard", true}});
  Registry r = NewRegistry({p});
  // Reversing puts child before parent, the opposite of the input order, so a Sort that skipped
  // the hook would fail here.
  p->made["DashboardFolder"]->sort = [](const Resources& rs) {
    auto list = rs.AsList();
    std::reverse(list.begin(), list.end());
    return NewResources(list);
  };
  Resources sorted = r.Sort(NewResources(
      {Doc("Dashboard", "d1"), Doc("DashboardFolder", "parent"), Doc("DashboardFolder", "child")}));
  std::vector<std::string> names;
  for (const auto& d : sorted.AsList()) names.push_back(d.String());
  // Order between kinds comes from registration: Dashboard.d1 was first in the input but its
  // handler is second.
  EXPECT_EQ(names, (std::vector<std::string>{"DashboardFolder.child", "DashboardFolder.parent", "Dashboard.d1"}));
}

TEST(RegistryTest, DetectAsksHandlersInOrderForMapsOnly) {
  auto p = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{
      {"Datasource", false}, {"Dashboard", true}, {"Other", false}});
  Registry r = NewRegistry({p});
  // Datasource gets no hook and comes first, so the results below also need its default answer to
  // be no.
  p->made["Dashboard"]->detect = [](const Value& v) { return v.contains("panels"); };
  p->made["Other"]->detect = [](const Value&) { return true; };
  // Other would accept this value too, but Dashboard is registered before it and the first match
  // wins.
  EXPECT_EQ(r.Detect(Value::parse(R"({"panels":[]})")), "Dashboard");
  EXPECT_EQ(r.Detect(Value::parse(R"({"x":1})")), "Other");
  // Other's hook accepts any value, so the empty answer shows that it was not asked about an
  // array.
  EXPECT_EQ(r.Detect(Value::array({1})), "");
  EXPECT_EQ(r.Detect(Value("text")), "");
}

// Having no proxy provider is a success that holds a null pointer; having more than one is an
// error.
TEST(RegistryTest, ProxyProviderIsOptionalAndUnique) {
  std::vector<std::pair<std::string, bool>> none;
  auto plain = std::make_shared<FakeProvider>(none);
  auto proxy1 = std::make_shared<FakeProxyProvider>(none);
  auto proxy2 = std::make_shared<FakeProxyProvider>(none);
  EXPECT_EQ(*NewRegistry({plain}).GetProxyProvider(), nullptr);
  // The cast gives the address of the ProxyProvider base, which may differ from that of the whole
  // fake.
  EXPECT_EQ(*NewRegistry({plain, proxy1}).GetProxyProvider(), static_cast<ProxyProvider*>(proxy1.get()));
  auto two = NewRegistry({proxy1, plain, proxy2}).GetProxyProvider();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "only one proxy provider currently supported");
}

TEST(RegistryTest, BaseHandlerDefaults) {
  auto p = std::make_shared<FakeProvider>(std::vector<std::pair<std::string, bool>>{});
  // Routes Unprepare to the BaseHandler version whatever FakeHandler does with it; the qualified
  // calls below do the same for Prepare, Detect and Sort.
  struct Minimal : FakeHandler {
    using FakeHandler::FakeHandler;
    Resource Unprepare(const Resource& r) override { return BaseHandler::Unprepare(r); }
  } h(p, "Kind");
  Resource doc = *NewResource("v", "Kind", "n1", {{"id", 1}});
  EXPECT_EQ(h.Unprepare(doc).GetSpecValue("id"), 1);
  EXPECT_EQ(h.BaseHandler::Prepare(std::nullopt, doc).Name(), "n1");
  EXPECT_EQ(*h.GetUID(doc), "n1");
  // A resource without a name gives an empty uid, not an error.
  EXPECT_EQ(*h.GetUID(Resource()), "");
  EXPECT_FALSE(h.BaseHandler::Detect(Value::object()));
  EXPECT_EQ(h.BaseHandler::Sort(NewResources({doc})).Len(), 1u);
}

TEST(RegistryTest, WarningsAreRecognisedWithoutUnwrapping) {
  Warning w{core::Error("minor")};
  EXPECT_TRUE(IsWarning(std::any(w)));
  // Wrapping the inner error yields a plain error, which no longer counts as a warning although it
  // came out of one.
  EXPECT_FALSE(IsWarning(std::any(w.Err.Wrap("outer"))));
  EXPECT_FALSE(IsWarning(std::any(42)));
  core::Error e = UnrecognisedFormatError("a.txt");
  EXPECT_EQ(e.message(), "unrecognized format for a.txt");
  EXPECT_TRUE(e.Is(ErrUnrecognisedFormat));
}

// One table row: the targets given, and whether they should match the fixed kind, or kind and
// name, of the test that uses it.
struct HandlerCase {
  std::vector<std::string> targets;
  bool matches;
};

TEST(TargetTest, HandlerMatchesTarget) {
  const std::vector<HandlerCase> cases = {
      {{}, true},
      {{"dashboard"}, true},
      {{"DASHBOARD"}, true},
      {{"dashboard/abc"}, false},
      {{"Dashboard/abc"}, true},
      {{"Dashboard.abc"}, true},
      {{"Dash*/abc"}, false},
      {{"Dashboard/"}, true},
      {{"Folder", "Dashboard/x"}, true},
      {{"Folder"}, false},
      {{"Dashboards"}, false},
  };
  for (const auto& c : cases) {
    // Puts the targets into the failure message, since all rows fail at the same line.
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    EXPECT_EQ(HandlerMatchesTarget("Dashboard", c.targets), c.matches);
  }
}

TEST(TargetTest, ResourceMatchesTarget) {
  const std::vector<HandlerCase> cases = {
      {{}, true},
      {{"Dashboard/a*"}, true},
      {{"Dashboard/x*"}, false},
      {{"DASHBOARD"}, true},
      {{"dashboard/abc"}, false},
      {{"Dashboard.abc"}, true},
      {{"*/abc"}, true},
      {{"*abc"}, false},
      {{"*.abc"}, true},
      {{"Dashboard/ab?"}, true},
      {{"Dashboard/[a-b]bc"}, true},
      {{"Dashboard/[!a]bc"}, false},
      {{"Dashboard/{xyz,abc}"}, true},
      {{"Dashboard/{xyz,qrs}"}, false},
      {{"Dashboard/[abc"}, false},
      {{"Dashboard/ab"}, false},
      {{"Folder", "Dashboard/abc"}, true},
      {{"*"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    EXPECT_EQ(ResourceMatchesTarget("Dashboard", "abc", c.targets), c.matches);
  }
  // A star crosses separators.
  EXPECT_TRUE(ResourceMatchesTarget("AlertRuleGroup", "folder.group/x", {"AlertRuleGroup/*"}));
  EXPECT_TRUE(ResourceMatchesTarget("Datasource", "x", {"datasource"}));
}

// There are three outcomes: true, false, and nullopt for a pattern that is malformed.
TEST(TargetTest, GlobSyntax) {
  // Braces nest: the pattern stands for abf, acdf and acef, so acf is not covered.
  EXPECT_EQ(GlobMatch("a{b,c{d,e}}f", "acef"), true);
  EXPECT_EQ(GlobMatch("a{b,c{d,e}}f", "acf"), false);
  EXPECT_EQ(GlobMatch("[^x]?", "yz"), true);
  EXPECT_EQ(GlobMatch("\\*", "*"), true);
  EXPECT_EQ(GlobMatch("\\*", "a"), false);
  EXPECT_EQ(GlobMatch("*x*", "aaxbb"), true);
  // The letter takes more than one byte in UTF-8, so a question mark has to consume a whole
  // character.
  EXPECT_EQ(GlobMatch("?", "é"), true);
  // An unclosed brace, a stray closing brace and a range that runs backwards are each rejected,
  // not matched literally.
  EXPECT_EQ(GlobMatch("{a,b", "a"), std::nullopt);
  EXPECT_EQ(GlobMatch("a}", "a}"), std::nullopt);
  EXPECT_EQ(GlobMatch("[z-a]", "b"), std::nullopt);
}

}  // namespace
}  // namespace sarkle
