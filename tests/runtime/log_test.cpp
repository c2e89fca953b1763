/*
 * Checks how log calls become JSON lines: key order, merging of attributes, escaping, level
 * filtering, and the text of timestamps and durations. Capture provides a sink that stores the
 * lines, and the tests parse them back or, where parsing would hide a detail, search the raw text.
 * Attributes reach a line from the call itself, from With, and from a context by way of
 * FromContext.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "runtime/log.h"

namespace backend {
namespace {

using json = nlohmann::ordered_json;

// Returns the keys in the order they have in the line. This depends on the ordered JSON type,
// since the default one would sort them and hide a wrong order.
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  json j = json::parse(line);
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

struct Capture {
  std::vector<std::string> lines;
  LogSink sink() {
    // The line arrives as a view and is copied into a string, so it can be read later. The sink
    // points back at this object, which must outlive the logger using it.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Log, LineHasSortedKeysAfterTheAtKeys) {
  Capture c;
  Logger l = NewLogger(Level::Debug, c.sink());
  l.Debug("hello", {"pluginID", "p", "Alpha", 1});
  ASSERT_EQ(c.lines.size(), 1u);
  // Keys sort by byte value, so the capital in "Alpha" puts it before "pluginID".
  EXPECT_EQ(Keys(c.lines[0]), (std::vector<std::string>{"@level", "@message", "@timestamp", "Alpha", "pluginID"}));
  auto j = json::parse(c.lines[0]);
  EXPECT_EQ(j["@level"], "debug");
  EXPECT_EQ(j["Alpha"], 1);
}

TEST(Log, OddPairsErrorsHtmlAndDuplicates) {
  Capture c;
  Logger l = NewLogger(Level::Debug, c.sink()).With({"a", 1, "b", 2});
  // The call repeats the key a from With, and its value 3 replaces the earlier 1. The last
  // argument has no partner, so it is logged as a value under a key of its own.
  l.Info("m", {"a", 3, "err", core::Error("bad <thing> & more"), "lonely"});
  auto j = json::parse(c.lines.at(0));
  EXPECT_EQ(j["a"], 3);
  EXPECT_EQ(j["b"], 2);
  EXPECT_EQ(j["err"], "bad <thing> & more");
  EXPECT_EQ(j["EXTRA_VALUE_AT_END"], "lonely");
  // The raw line is searched because parsing turns the escapes back into plain characters.
  EXPECT_NE(c.lines[0].find("\\u003cthing\\u003e \\u0026"), std::string::npos) << c.lines[0];
}

TEST(Log, UnserialisableValueFallsBackToWarn) {
  Capture c;
  // The division gives infinity, which JSON can't represent. The line is still written, but a
  // warning takes the place of the attributes.
  NewLogger(Level::Debug, c.sink()).Error("m", {"x", 1.0 / 0.0});
  auto j = json::parse(c.lines.at(0));
  EXPECT_EQ(j["@warn"], "logging contained values that don't serialize to json");
  EXPECT_FALSE(j.contains("x"));
}

TEST(Log, LevelsFilter) {
  Capture c;
  Logger info = NewLogger(Level::Info, c.sink());
  info.Debug("dropped");
  info.Warn("kept");
  EXPECT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(info.level(), Level::Info);
  EXPECT_EQ(NewLogger().level(), Level::Debug);
  EXPECT_EQ(NewLogger(Level::Trace).level(), Level::Trace);
}

TEST(Log, ContextualAttributesDoNotLeakBetweenChildren) {
  // Two children extend the same parent. If they shared its list instead of copying it, a would
  // turn up in lines logged with b.
  core::Context parent = WithContextualAttributes(core::Context::Background(), {"endpoint", "callResource"});
  core::Context a = WithContextualAttributes(parent, {"a", 1});
  core::Context b = WithContextualAttributes(parent, {"b", 2});
  // Keys and values count separately, so one pair makes 2 and two pairs make 4.
  EXPECT_EQ(ContextualAttributesFromContext(parent).size(), 2u);
  EXPECT_EQ(ContextualAttributesFromContext(a).size(), 4u);
  Capture c;
  NewLogger(Level::Debug, c.sink()).FromContext(b).Debug("m");
  auto j = json::parse(c.lines.at(0));
  EXPECT_EQ(j["endpoint"], "callResource");
  EXPECT_EQ(j["b"], 2);
  EXPECT_FALSE(j.contains("a"));
}

TEST(Log, TimestampFormat) {
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1714557600123456));
  auto j = json::parse(FormatLogLine(Level::Info, "m", {}, when));
  std::string ts = j["@timestamp"];
  // 2024-05-01T10:00:00.123456 in local time, then Z or an offset.
  ASSERT_GE(ts.size(), 27u);
  // Date and time up to the seconds take 19 characters, so the fraction starts at index 19 and
  // fills 7 with its point. An offset such as +02:00 has 6 characters, which puts its sign at size
  // minus 6.
  EXPECT_EQ(ts.substr(19, 7), ".123456");
  EXPECT_TRUE(ts.back() == 'Z' || ts[ts.size() - 6] == '+' || ts[ts.size() - 6] == '-') << ts;
}

TEST(Log, DurationText) {
  using namespace std::chrono;
  // Below one second a single unit is used, with a fraction if needed: 1500us is 1.5ms. From there
  // on, units below the largest are written even when zero, as in 1h0m0s. The two escaped bytes
  // are the micro sign in UTF-8.
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {{0ns, "0s"},
               {999ns, "999ns"},
               {1500us, "1.5ms"},
               {1500ns, "1.5\xC2\xB5s"},
               {2min + 3500ms, "2m3.5s"},
               {1h, "1h0m0s"},
               {1s, "1s"}};
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace backend
