/*
 * Checks how identifiers become relative file paths and how those are joined to an output
 * directory. PathSegment encodes an identifier so that it stays a single segment, and JoinInside
 * cleans the joined path and refuses one that does not name something below the root.
 */
#include "sarkle/layout.h"

#include <set>

#include <gtest/gtest.h>

namespace sarkle {
namespace {

TEST(LayoutTest, OrdinaryIdentifiersKeepTheirFileNames) {
  EXPECT_EQ(DashboardFilePath("general", "abc123", "yaml"), "dashboards/general/dashboard-abc123.yaml");
  EXPECT_EQ(DashboardFilePath("f-1_x", "a.b-c_d", "json"), "dashboards/f-1_x/dashboard-a.b-c_d.json");
  // An empty folder leaves a double slash, which JoinInside later collapses.
  EXPECT_EQ(DashboardFilePath("", "abc", "yaml"), "dashboards//dashboard-abc.yaml");
  EXPECT_EQ(FolderFilePath("fold", "yaml"), "folders/folder-fold.yaml");
  EXPECT_EQ(DatasourceFilePath("P1809F7CD0C75ACF3", "json"), "datasources/datasource-P1809F7CD0C75ACF3.json");
  EXPECT_EQ(LibraryElementFilePath("panel", "abc", "yaml"), "library-elements/panel-abc.yaml");
  EXPECT_EQ(PathSegment("..a"), "..a");
  EXPECT_EQ(PathSegment("Übersicht"), "Übersicht");
}

TEST(LayoutTest, PathCharactersAreEncoded) {
  struct Case {
    std::string id, segment;
  };
  // The percent sign is encoded too: a/b becomes a%2Fb, while a literal a%2Fb becomes a%252Fb.
  const std::vector<Case> cases = {
      {"a/b", "a%2Fb"},   {"..", "%2E%2E"},        {".", "%2E"},      {"../../x", "..%2F..%2Fx"},
      {"a\\b", "a%5Cb"},  {std::string("a\0b", 3), "a%00b"}, {"50%", "50%25"}, {"a%2Fb", "a%252Fb"},
      {"/", "%2F"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.id), c.segment) << c.id;
}

TEST(LayoutTest, DifferentIdentifiersNeverShareASegment) {
  const std::vector<std::string> ids = {"a/b", "a%2Fb", "a%252Fb", "a\\b", "a%5Cb", "..", "%2E%2E",
                                        ".",   "%2E",   "a",      "a%",  "a%25", std::string("a\0", 2),
                                        "a%00"};
  std::set<std::string> segments;
  for (const auto& id : ids) segments.insert(PathSegment(id));
  // Equal sizes mean that no two identifiers fell together.
  EXPECT_EQ(segments.size(), ids.size());
}

TEST(LayoutTest, JoinInsideCleansAndStaysInside) {
  EXPECT_EQ(*JoinInside("/out", "dashboards//dashboard-x.yaml"), "/out/dashboards/dashboard-x.yaml");
  EXPECT_EQ(*JoinInside("/out/", "folders/./folder-x.yaml"), "/out/folders/folder-x.yaml");
  // Cleaning comes before the check, so a path may step back as long as it ends inside.
  EXPECT_EQ(*JoinInside("out", "a/../b.yaml"), "out/b.yaml");
  EXPECT_EQ(*JoinInside("/out", "dashboards/..a/dashboard-..b.yaml"), "/out/dashboards/..a/dashboard-..b.yaml");
  for (const char* bad : {"../x.yaml", "a/../../x.yaml", "/etc/passwd", "", ".", "a/.."}) {
    auto r = JoinInside("/out", bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(JoinInside("/out", std::string("a\0b", 3)));
  // /out2 begins with the text /out, so a bare prefix comparison would accept it.
  EXPECT_FALSE(JoinInside("/out", "../out2/x.yaml"));
}

}  // namespace
}  // namespace sarkle
