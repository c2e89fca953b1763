#include <gtest/gtest.h>

#include "client/formats.h"
#include "client/record.h"
#include "models/models.h"

namespace {

const client::Formats& F() { return *client::Formats::Default(); }

TEST(Records, PlaceholderCompiles) { EXPECT_TRUE(models::Hit().Validate(F()) == std::nullopt); }

}  // namespace
