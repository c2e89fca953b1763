/*
 * Checks a resource, which wraps a JSON document with kind, metadata and spec, and the ordered set
 * that collects such documents. The cases build documents through NewResource, or from raw JSON
 * when they need missing or mistyped keys, then change them through the accessors and read the
 * result back. Several cases fix what copies share: a resource shares its body but not its source,
 * and a set shares its whole collection. A set keys its entries by kind and name, and a replaced
 * entry keeps its place.
 */
#include "sarkle/resource.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sarkle {
namespace {

Resource Doc(const std::string& kind, const std::string& name, Value spec = Value::object()) {
  return *NewResource("group/v1alpha1", kind, name, std::move(spec));
}

TEST(ResourceTest, NewResourceHoldsExactlyTheFourKeys) {
  Resource r = Doc("Dashboard", "abc", {{"title", "T"}});
  // Comparing the whole body also catches extra keys, which the accessors below would not reveal.
  EXPECT_EQ(r.Body(), Value::parse(R"({"apiVersion":"group/v1alpha1","kind":"Dashboard",
      "metadata":{"name":"abc"},"spec":{"title":"T"}})"));
  EXPECT_EQ(r.APIVersion(), "group/v1alpha1");
  EXPECT_EQ(r.Kind(), "Dashboard");
  EXPECT_EQ(r.Name(), "abc");
  EXPECT_EQ(r.String(), "Dashboard.abc");
  EXPECT_EQ(r.Ref(), NewResourceRef("Dashboard", "abc"));
  EXPECT_EQ(r.Ref().String(), "Dashboard.abc");
  EXPECT_EQ(r.Source().Path, "");
}

TEST(ResourceTest, MissingNameAndMetadataKeysAreEmpty) {
  Resource r(Value::parse(R"({"kind":"Dashboard","metadata":{},"spec":{}})"));
  EXPECT_EQ(r.Name(), "");
  EXPECT_EQ(r.Ref(), NewResourceRef("Dashboard", ""));
  EXPECT_FALSE(r.HasMetadata("folder"));
  // An absent key reads as an empty string, so HasMetadata is needed to notice that it is missing.
  EXPECT_EQ(r.GetMetadata("folder"), "");
  r.SetMetadata("folder", "f1");
  EXPECT_TRUE(r.HasMetadata("folder"));
  EXPECT_EQ(r.GetMetadata("folder"), "f1");
}

// Values of the wrong JSON type read as if they were absent: here a number as kind, a string as
// metadata and an array as spec.
TEST(ResourceTest, MalformedDocumentsDoNotFail) {
  Resource r(Value::parse(R"({"kind":7,"metadata":"x","spec":[1]})"));
  EXPECT_EQ(r.Kind(), "");
  EXPECT_EQ(r.Name(), "");
  EXPECT_FALSE(r.HasSpecString("a"));
  // The spec is still an array at this point, and the write must nevertheless leave a key that
  // reads back.
  r.SetSpecString("a", "b");
  EXPECT_EQ(r.GetSpecString("a"), std::make_pair(std::string("b"), true));
  Resource not_object(Value::array());
  EXPECT_EQ(not_object.Kind(), "");
}

TEST(ResourceTest, SpecAccessors) {
  Resource r = Doc("Dashboard", "abc", {{"version", 3}, {"uid", "abc"}});
  // version holds the number 3, so despite its name this reports that the key is present, not that
  // it is a string.
  EXPECT_TRUE(r.HasSpecString("version"));
  EXPECT_EQ(r.GetSpecString("uid"), std::make_pair(std::string("abc"), true));
  EXPECT_EQ(r.GetSpecString("missing"), std::make_pair(std::string(), false));
  EXPECT_EQ(r.GetSpecValue("version"), 3);
  EXPECT_TRUE(r.GetSpecValue("missing").is_null());
  r.SetSpecValue("panels", Value::array({1, 2}));
  EXPECT_EQ(r.Spec()["panels"], Value::array({1, 2}));
  r.DeleteSpecKey("version");
  // Deleting a key that is not there is harmless.
  r.DeleteSpecKey("absent");
  EXPECT_FALSE(r.HasSpecString("version"));
  // Replaces the spec as a whole: uid and panels are gone afterwards, not merged with the new key.
  r.SetSpec({{"only", true}});
  EXPECT_EQ(r.Spec(), Value::parse(R"({"only":true})"));
}

TEST(ResourceTest, CopiesShareTheBodyButNotTheSource) {
  Resource a = Doc("Dashboard", "abc");
  Resource b = a;
  b.SetSpecString("title", "new");
  EXPECT_EQ(a.GetSpecString("title").first, "new");
  // Sharing works both ways: a deletion through the original shows in the copy.
  a.DeleteSpecKey("title");
  EXPECT_FALSE(b.HasSpecString("title"));
  b.SetSource({"yaml", "loc", "/x.yaml", true});
  EXPECT_EQ(a.Source().Path, "");
}

TEST(ResourceTest, SpecAsJSONAndYAMLCoverOnlyTheSpec) {
  Resource r = Doc("Dashboard", "abc", {{"title", "T"}, {"b", {{"z", 1}, {"a", 2}}}});
  // Keys come out sorted at each level, whatever order they were given in. JSON indents by two
  // spaces and YAML by four.
  EXPECT_EQ(*r.SpecAsJSON(), "{\n  \"b\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n  \"title\": \"T\"\n}");
  EXPECT_EQ(*r.YAML(), "b:\n    a: 2\n    z: 1\ntitle: T\n");
  // JSON cannot express NaN. A plain nlohmann dump would write null in its place, so the failure
  // has to be raised on purpose.
  Resource bad = Doc("Dashboard", "abc", {{"n", std::nan("")}});
  EXPECT_FALSE(bad.SpecAsJSON().has_value());
}

TEST(ResourcesTest, AddReplacesInPlaceAndKeepsOrder) {
  Resources set = NewResources({Doc("Dashboard", "a", {{"v", 1}}), Doc("DashboardFolder", "b")});
  // Same kind and name as the first entry, so it takes index 0 with v = 2 and the length stays at
  // two.
  set.Add(Doc("Dashboard", "a", {{"v", 2}}));
  ASSERT_EQ(set.Len(), 2u);
  auto list = set.AsList();
  EXPECT_EQ(list[0].String(), "Dashboard.a");
  EXPECT_EQ(list[0].GetSpecValue("v"), 2);
  EXPECT_EQ(list[1].String(), "DashboardFolder.b");
  EXPECT_EQ(set.First().GetSpecValue("v"), 2);
}

// Both documents have the key of kind K and an empty name, so the second replaces the first.
TEST(ResourcesTest, NamelessDocumentsOfOneKindShareAnEntry) {
  Resources set;
  set.Add({Resource(Value::parse(R"({"kind":"K","metadata":{},"spec":{"n":1}})")),
           Resource(Value::parse(R"({"kind":"K","metadata":{},"spec":{"n":2}})"))});
  ASSERT_EQ(set.Len(), 1u);
  EXPECT_EQ(set.First().GetSpecValue("n"), 2);
}

TEST(ResourcesTest, FindAndFindByFilename) {
  Resource a = Doc("Dashboard", "a"), b = Doc("Dashboard", "b"), c = Doc("Dashboard", "c");
  a.SetSource({"yaml", "", "/f.yaml", true});
  b.SetSource({"yaml", "", "/f.yaml", true});
  c.SetSource({"yaml", "", "/g.yaml", true});
  Resources set = NewResources({a, b, c});
  auto [found, ok] = set.Find(NewResourceRef("Dashboard", "b"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(found.Name(), "b");
  auto [missing, missing_ok] = set.Find(NewResourceRef("Dashboard", "zz"));
  EXPECT_FALSE(missing_ok);
  // A failed lookup still returns a resource, with an empty object as its body, so callers must
  // look at the flag.
  EXPECT_EQ(missing.Body(), Value::object());
  // a and b share this path, and the earlier one in set order is returned.
  EXPECT_EQ(set.FindByFilename("/f.yaml").first.Name(), "a");
  EXPECT_EQ(set.FindByFilename("/g.yaml").first.Name(), "c");
  // Paths must be equal; a prefix of a stored path finds nothing.
  EXPECT_FALSE(set.FindByFilename("/f.yam").second);
}

TEST(ResourcesTest, NeverFilledSetIsEmpty) {
  std::map<std::string, Resources> groups;
  // operator[] creates a default-constructed set for the missing key, and reading it must work
  // though nothing was ever added.
  Resources empty = groups["Missing"];
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_TRUE(empty.AsList().empty());
  int calls = 0;
  EXPECT_TRUE(empty.ForEach([&](const Resource&) -> core::Status {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(empty.First().Kind(), "");
}

TEST(ResourcesTest, ForEachStopsAtTheFirstError) {
  Resources set = NewResources({Doc("K", "1"), Doc("K", "2"), Doc("K", "3")});
  std::vector<std::string> seen;
  auto st = set.ForEach([&](const Resource& r) -> core::Status {
    seen.push_back(r.Name());
    // The callback's error is handed back with its message unchanged, and document 3 is never
    // visited.
    if (r.Name() == "2") return core::Failf("stop at {}", r.Name());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop at 2");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(ResourcesTest, CopiesShareTheCollection) {
  Resources a;
  // The copy is made before the first Add, so even an empty set must already own the collection it
  // shares.
  Resources b = a;
  b.Add(Doc("K", "x"));
  EXPECT_EQ(a.Len(), 1u);
}

TEST(ResourcesTest, MergeFilterAndGroupByKindKeepOrder) {
  Resources a = NewResources({Doc("D", "1"), Doc("F", "1"), Doc("D", "2")});
  Resources b = NewResources({Doc("D", "2", {{"new", true}}), Doc("F", "9"), Doc("D", "3")});
  // D.2 is in both sets: it takes b's document but keeps a's third place. F.9 and D.3 are new and
  // go to the end in b's order.
  a.Merge(b);
  std::vector<std::string> names;
  for (const auto& r : a.AsList()) names.push_back(r.String());
  EXPECT_EQ(names, (std::vector<std::string>{"D.1", "F.1", "D.2", "F.9", "D.3"}));
  EXPECT_EQ(a.Find(NewResourceRef("D", "2")).first.GetSpecValue("new"), true);
  // Here the set is read and written at once; merging it with itself must finish and leave the
  // five entries.
  a.Merge(a);
  EXPECT_EQ(a.Len(), 5u);

  // Filter returns a separate set and leaves the source at its five entries.
  auto only_d = a.Filter([](const Resource& r) { return r.Kind() == "D"; });
  EXPECT_EQ(only_d.Len(), 3u);
  EXPECT_EQ(a.Len(), 5u);

  auto groups = a.GroupByKind();
  ASSERT_EQ(groups.size(), 2u);
  names.clear();
  for (const auto& r : groups["D"].AsList()) names.push_back(r.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(groups["F"].Len(), 2u);
}

}  // namespace
}  // namespace sarkle
