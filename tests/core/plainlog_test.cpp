/*
 * Checks that a log line is a date, a time to the second, a space and the text, nothing more.
 */
#include "core/plainlog.h"

#include <gtest/gtest.h>

#include <regex>

TEST(PlainLogLine, StampsTheText) {
  std::string line = core::PlainLogLine("Killing process: 42");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Killing process: 42)"))) << line;
  EXPECT_TRUE(std::regex_match(core::PlainLogLine(""), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}
