// The resource routes' validation answers and the resource-type lists.
#include <algorithm>

#include "acceptance.h"

namespace acceptance {
namespace {

class AcceptRoutes : public Sandbox {};

TEST_F(AcceptRoutes, Validation) {
  // The row with "generate" and no leading slash still reaches the route, as it expects the
  // decoder's 400 and not a 404. With a trailing slash the path is a different one and is not
  // found.
  struct Case {
    std::string method, url;
    // nullopt sends no body and "" an empty one; the route answers both alike.
    std::optional<std::string> body;
    int code;
    std::string text;  // empty: the wording is the mux's or the decoder's own
  } cases[] = {
      {"GET", "/generate", std::nullopt, 405, "method not allowed\n"},
      {"POST", "/generate", std::nullopt, 400, "empty request body\n"},
      {"POST", "/generate", "", 400, "empty request body\n"},
      {"POST", "generate", "{", 400, ""},
      {"POST", "/resource-types", std::nullopt, 405, "method not allowed\n"},
      {"HEAD", "/resource-types", std::nullopt, 405, "method not allowed\n"},
      {"GET", "/resource-types", std::nullopt, 400, "outputFormat query param is required\n"},
      {"GET", "/resource-types?outputFormat=", std::nullopt, 400, "outputFormat query param is required\n"},
      {"GET", "/generate/", std::nullopt, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Answer a = Call(c.method, c.url, c.body);
    EXPECT_EQ(a.code, c.code) << a.body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text);
    } else {
      // Where the wording is not fixed, there must still be at least one character before the
      // closing newline.
      EXPECT_TRUE(a.body.size() > 1 && a.body.ends_with("\n")) << a.body;
    }
    // Checked for every row, so the not-found and decoder answers must carry the same plain-text
    // headers as the route's own.
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(AcceptRoutes, ResourceFileTypes) {
  const std::string kinds =
      R"({"name":"AlertContactPoint","category":""},{"name":"AlertNotificationPolicy","category":""},)"
      R"({"name":"AlertRuleGroup","category":""},{"name":"Dashboard","category":""},)"
      R"({"name":"DashboardFolder","category":""},{"name":"Datasource","category":""},)"
      R"({"name":"LibraryElement","category":""})";
  // Starts with a comma so that it can be appended directly to the list above.
  const std::string sm = R"(,{"name":"SyntheticMonitoringCheck","category":""})";
  struct Case {
    std::string url;
    bool smToken;
    std::string body;
  } cases[] = {
      {"/resource-types?outputFormat=sarkle-yaml", false, R"({"resources":[)" + kinds + "]}\n"},
      {"/resource-types?outputFormat=sarkle-yaml&target=cloud", false, R"({"resources":[)" + kinds + "]}\n"},
      {"/resource-types?outputFormat=sarkle-json", true, R"({"resources":[)" + kinds + sm + "]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The token stays in the settings for the rows that follow, so rows that expect no synthetic
    // monitoring kind have to come before the one that sets it.
    if (c.smToken) settings_["appInstanceSettings"]["decryptedSecureJsonData"]["smToken"] = kSecret;
    Answer a = Call("GET", c.url);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    // The raw text is compared, which also fixes the order of the kinds and of the keys, and the
    // final newline.
    EXPECT_EQ(a.body, c.body);
  }
}

// Whatever kinds there are: each with category "", the target ignored.
TEST_F(AcceptRoutes, ResourceFileTypesIgnoreTheTarget) {
  Answer server = Call("GET", "/resource-types?outputFormat=sarkle-yaml");
  Answer cloud = Call("GET", "/resource-types?outputFormat=sarkle-yaml&target=cloud");
  ASSERT_EQ(server.code, 200) << server.body;
  EXPECT_EQ(server.Header("Content-Type"), "application/json");
  EXPECT_EQ(cloud.body, server.body);
  const json listed = server.JSON();
  // Without this an empty list would pass, since the loop below would have nothing to check.
  ASSERT_FALSE(listed["resources"].empty()) << server.body;
  for (auto& r : listed["resources"]) EXPECT_EQ(r["category"], "") << r.dump();
}

TEST_F(AcceptRoutes, TerraformTypes) {
  // Each entry is "name|category". These are the types that every row without the cloud target
  // expects. orvane_x is among them although its lister returns no ids, so a type is listed for
  // having a lister, not for having objects.
  const std::vector<std::string> tokenTypes{"orvane_contact_point|Alerting", "orvane_dashboard|Orvane OSS",
                                            "orvane_x|Orvane OSS"};
  auto with = [&](std::vector<std::string> extra) {
    // The sort below compares only the part before "|". Compared whole,
    // "orvane_organization_preferences|..." would come before "orvane_organization|...", because
    // "_" is a lower byte than "|".
    extra.insert(extra.end(), tokenTypes.begin(), tokenTypes.end());
    // By name, in byte order.
    std::sort(extra.begin(), extra.end(),
              [](const std::string& a, const std::string& b) { return a.substr(0, a.find('|')) < b.substr(0, b.find('|')); });
    return extra;
  };
  // jsonData and secure hold only what a row adds to the base settings. The cloud row expects its
  // one type with an empty category.
  struct Case {
    std::string name, target;
    json jsonData, secure;
    std::vector<std::string> types;
  } cases[] = {
      {"cloud target", "cloud", json::object(), json::object(), {"orvane_cloud_stack|"}},
      {"token", "", json::object(), json::object(), tokenTypes},
      {"basic credentials", "", json::object(), {{"orvaneAuth", std::string("admin:") + kSecret}},
       with({"orvane_organization|Orvane OSS", "orvane_organization_preferences|Orvane OSS", "orvane_user|Orvane OSS"})},
      {"cloud stack", "", {{"orvaneIsCloudStack", true}}, json::object(),
       with({"orvane_machine_learning_job|Machine Learning", "orvane_slo|SLO"})},
      {"rotavo", "", json::object(), {{"rotavoToken", kSecret}}, with({"orvane_rotavo_team|Rotavo"})},
      {"synthetic monitoring", "", json::object(), {{"smToken", kSecret}},
       with({"orvane_synthetic_monitoring_check|Synthetic Monitoring"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = settings_["appInstanceSettings"];
    // Both objects are built afresh for each row, so the credentials of one row cannot change the
    // list of the next.
    s["jsonData"] = {{"orvaneUrl", "http://127.0.0.1:9"}};
    s["jsonData"].update(c.jsonData);
    s["decryptedSecureJsonData"] = {{"orvaneAuth", kSecret}};
    // update replaces keys that already exist, so the basic credentials row swaps the plain token
    // for "admin:" followed by the secret, while the other rows keep the token.
    s["decryptedSecureJsonData"].update(c.secure);
    std::string url = "/resource-types?outputFormat=terraform-hcl";
    if (!c.target.empty()) url += "&target=" + c.target;
    // The acceptance catalogue is used because its types are known here, with one for each
    // category and access rule.
    Answer a = Call("GET", url, {}, CataloguePlugin());
    ASSERT_EQ(a.code, 200) << a.body;
    std::vector<std::string> got;
    // The parsed answer is kept in a variable so that it outlives the loop over its "resources"
    // member.
    const json listed = a.JSON();
    for (auto& r : listed["resources"]) got.push_back(r["name"].get<std::string>() + "|" + r["category"].get<std::string>());
    // Comparing the vectors checks the order as well as the content.
    EXPECT_EQ(got, c.types);
  }
}

}  // namespace
}  // namespace acceptance
