/*
 * Checks the word that plugin::JSONKind gives for each kind of JSON value; positive, negative and
 * fractional numbers all count as "number", and a failure prints the value.
 */
#include "exporter/json_kind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JSONKind, NamesEveryKind) {
  using json = nlohmann::json;
  struct Case {
    json value;
    std::string_view want;
  };
  const Case cases[] = {
      {json("x"), "string"},   {json(true), "bool"},  {json::array({1}), "array"}, {json::object(), "object"},
      {json(nullptr), "null"}, {json(1), "number"},   {json(-1), "number"},        {json(1.5), "number"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin::JSONKind(c.value), c.want) << c.value.dump();
}

}  // namespace
