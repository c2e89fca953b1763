/*
 * Pins the wording of decode errors. The first two tests fix the words for each JSON kind, with
 * its article and without it, and the last puts them together with a place and a wanted target,
 * once from a JSON value or text and once from a bare kind.
 */
#include "core/decode_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(DecodeTypeError, NamesEveryKindWithItsArticle) {
  using json = nlohmann::json;
  struct Case {
    json value;
    std::string_view want;
  };
  // nlohmann::json stores integers and floats as different types, yet both must read as "a
  // number". Null is the one kind whose phrase takes no article.
  const Case cases[] = {
      {json("x"), "a text"},   {json(true), "a boolean"}, {json::array({1}), "an array"}, {json::object(), "an object"},
      {json(nullptr), "null"}, {json(1), "a number"},     {json(-1), "a number"},         {json(1.5), "a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::JSONKindPhrase(c.value), c.want) << c.value.dump();
}

TEST(DecodeTypeError, KindNamesGoWithoutTheArticle) {
  using core::JSONKind;
  const std::pair<JSONKind, std::string_view> cases[] = {
      {JSONKind::kObject, "object"}, {JSONKind::kArray, "array"},     {JSONKind::kText, "text"},
      {JSONKind::kNumber, "number"}, {JSONKind::kBoolean, "boolean"}, {JSONKind::kNull, "null"},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(core::JSONKindName(kind), want);
}

TEST(DecodeTypeError, PlacesRecordKindAndTarget) {
  EXPECT_EQ(core::DecodeTypeError("generateRequest", nlohmann::json::array(), "an object").message(),
            "generateRequest: cannot decode an array into an object");
  EXPECT_EQ(core::DecodeTypeError("generateRequest.onlyResources", "x", "a list of texts").message(),
            "generateRequest.onlyResources: cannot decode a text into a list of texts");
  // A reader that holds no nlohmann::json names the kind it met.
  EXPECT_EQ(core::DecodeTypeError("config_json", core::JSONKind::kNumber, "an object").message(),
            "config_json: cannot decode a number into an object");
}

}  // namespace
