/*
 * Fixes the exact JSON text of field configurations, value mappings and frame metadata, and checks
 * that reading it gives the same records back. Small helpers turn a record into text and mark the
 * test as failed when the writer reports an error. A frame document is read and written again to
 * the same bytes, and date-times make their own round trip. The table for reading mappings also
 * records what the caller's list holds after a failure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "data/encode.h"
#include "data/framejson.h"

namespace data {
namespace {

// A writer error marks the test as failed but does not end it, so the caller still gets whatever
// text was written.
std::string ConfigJSON(const FieldConfig& c) {
  std::string out;
  auto st = AppendFieldConfigJSON(out, c);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

std::string MappingsJSON(const ValueMappings& m) {
  std::string out;
  EXPECT_TRUE(AppendValueMappingsJSON(out, m));
  return out;
}

// The offset is in seconds east of UTC. The value -1 means no zone, which is written as Z.
Time At(int64_t unix_sec, int32_t nsec = 0, int offset = -1) {
  Time t;
  t.sec = unix_sec;
  t.nsec = nsec;
  if (offset != -1) t.zone = std::make_shared<const Zone>(Zone{"", offset});
  return t;
}

TEST(FieldConfig, WrittenForms) {
  struct Case {
    const char* name;
    FieldConfig config;
    std::string want;
  };
  // An absent bound is left out of the text, while a NaN bound is written as null.
  auto range = [](std::optional<double> from, std::optional<double> to, ValueMappingResult r) {
    FieldConfig c;
    c.Mappings.push_back(RangeValueMapper{from, to, std::move(r)});
    return c;
  };
  FieldConfig present_zero;
  // Being set decides whether a member is written, not its value, so zero and false appear. JSON
  // has no infinity, and the maximum becomes null.
  present_zero.SetMin(0).SetMax(HUGE_VAL).SetDecimals(0).SetFilterable(false);
  FieldConfig value_map;
  // A result holds text, color and index, and empty or zero members are left out: the one for a is
  // written as {"color":"red","index":2}. The texts come out sorted, a before b.
  value_map.Mappings.push_back(ValueMapper{{{"b", {"B", "", 0}}, {"a", {"", "red", 2}}}});
  value_map.Mappings.push_back(SpecialValueMapper{"null+nan", {"none", "", 0}});
  FieldConfig thresholds;
  // Minus infinity marks the lowest step and is written as null, whereas a step at 0.0 loses its
  // value member altogether.
  thresholds.Thresholds = std::make_shared<ThresholdsConfig>(
      ThresholdsConfig{"absolute", std::vector<Threshold>{{-HUGE_VAL, "green", ""}, {0.0, "", "s"}, {2.5e-5, "", ""}}});
  FieldConfig links;
  auto internal = std::make_shared<InternalDataLink>();
  internal->Query = nlohmann::json{{"expr", "up<1"}, {"a", 1}};
  internal->DatasourceUID = "ds1";
  // An explicit JSON null is written as "panelsState":null. Left unset, the member would be
  // absent, as in the round trip document below.
  internal->ExplorePanelsState = nlohmann::json();
  internal->Transformations = std::vector<LinkTransformationConfig>{{"regex", "f", "^a.*", ""}};
  // 1704164645 is 2024-01-02T03:04:05Z, so with an offset of one hour the text shows
  // 04:04:05.5+01:00.
  internal->Range = TimeRange{At(0), At(1704164645, 500'000'000, 3600)};
  links.Links.push_back(DataLink{"t", true, "https://example.invalid/?a=1&b=2", internal});
  // An empty link still takes its place in the list, as {}.
  links.Links.push_back(DataLink{});
  FieldConfig maps;
  maps.Color = {{"mode", "fixed"}, {"fixedColor", "blue"}};
  maps.Custom = {{"width", 2.0}, {"align", nullptr}};
  // The size of a number decides its form: 123456 and -0.0001 are written plainly, while 1e6
  // becomes 1e+06 and 2.5e-5 becomes 2.5e-05.
  const Case cases[] = {
      {"empty", FieldConfig{}, "{}"},
      {"present zero, infinite max", present_zero, R"({"filterable":false,"decimals":0,"min":0,"max":null})"},
      {"range without bounds", range(std::nullopt, std::nullopt, {}),
       R"({"mappings":[{"type":"range","options":{"result":{}}}]})"},
      {"range in key order", range(1e6, 123456, {"hi", "", 1}),
       R"({"mappings":[{"type":"range","options":{"from":1e+06,"to":123456,"result":{"text":"hi","index":1}}}]})"},
      {"range bound NaN", range(std::nan(""), -0.0001, {}),
       R"({"mappings":[{"type":"range","options":{"from":null,"to":-0.0001,"result":{}}}]})"},
      {"value texts sorted, special", value_map,
       R"({"mappings":[{"type":"value","options":{"a":{"color":"red","index":2},"b":{"text":"B"}}},)"
       R"({"type":"special","options":{"match":"null+nan","result":{"text":"none"}}}]})"},
      {"threshold values", thresholds,
       R"({"thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"state":"s"},{"value":2.5e-05}]}})"},
      {"data links", links,
       R"({"links":[{"title":"t","targetBlank":true,"url":"https://example.invalid/?a=1\u0026b=2",)"
       R"("internal":{"query":{"a":1,"expr":"up\u003c1"},"datasourceUid":"ds1","panelsState":null,)"
       R"("transformations":[{"type":"regex","field":"f","expression":"^a.*"}],)"
       R"("timeRange":{"from":"1970-01-01T00:00:00Z","to":"2024-01-02T04:04:05.5+01:00"}}},{}]})"},
      {"color and custom", maps, R"({"color":{"fixedColor":"blue","mode":"fixed"},"custom":{"align":null,"width":2}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigJSON(c.config), c.want);
  }
  // A time range outside the years 0 to 9999 is the encoder's error.
  FieldConfig far;
  far.Links.push_back(DataLink{"", false, "", std::make_shared<InternalDataLink>()});
  // 253402300800 is the first second of the year 10000. The default Time is the start of year 1
  // and can be written, so the error comes from the upper bound.
  far.Links[0].Internal->Range = TimeRange{Time{}, At(253402300800)};
  std::string out;
  auto st = AppendFieldConfigJSON(out, far);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot write the date-time: year 10000 is outside 0 to 9999");
  // So is an interval that JSON cannot spell.
  FieldConfig interval;
  // Unlike the infinite maximum above, an infinite interval does not turn into null but fails.
  interval.Interval = -HUGE_VAL;
  out.clear();
  st = AppendFieldConfigJSON(out, interval);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot write -inf as a JSON number");
}

TEST(FieldConfig, MetaAndConfigRoundTrip) {
  // Written by the writer, read back and written again: the same bytes, and the same records.
  const std::string doc =
      R"({"schema":{"meta":{"typeVersion":[0,1],"custom":{"k":[1,"x"]},"stats":[{"displayName":"rows","unit":"short","min":0,"value":1e+21},)"
      R"({"value":0}],"notices":[{"text":"n"}]},"fields":[{"type":"number","typeInfo":{"frame":"float64"},"config":{)"
      R"("mappings":[{"type":"value","options":{"1":{"text":"one"}}},{"type":"range","options":{"from":-1e+06,"result":{"color":"red"}}},)"
      R"({"type":"special","options":{"match":"nan","result":{"index":-3}}}],)"
      R"("links":[{"title":"x","internal":{"query":"q","datasourceName":"d","transformations":[],)"
      R"("timeRange":{"from":"2000-02-29T23:59:59.000000001-07:30","to":"0001-01-01T00:00:00Z"}}}],)"
      R"("custom":{"a":{"b":true}}}}]}})";
  Frame f;
  auto st = UnmarshalFrameJSON(doc, f);
  ASSERT_TRUE(st) << st.error().message();
  // Only the schema is asked for, as doc has no data part to compare with.
  auto again = FrameToJSON(f, FrameIncludeSchema);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, doc);

  const FrameMeta& m = *f.Meta;
  ASSERT_EQ(m.Stats.size(), 2u);
  EXPECT_EQ(m.Stats[0].DisplayName, "rows");
  EXPECT_EQ(m.Stats[0].Min, 0.0);
  EXPECT_EQ(m.Stats[0].Value, 1e21);
  const FieldConfig& c = *f.Fields[0]->Config;
  ASSERT_EQ(c.Mappings.size(), 3u);
  EXPECT_EQ(getType(c.Mappings[0]), "value");
  EXPECT_EQ(std::get<ValueMapper>(c.Mappings[0]).Values.at("1").Text, "one");
  EXPECT_EQ(std::get<RangeValueMapper>(c.Mappings[1]), (RangeValueMapper{-1e6, std::nullopt, {"", "red", 0}}));
  EXPECT_EQ(std::get<SpecialValueMapper>(c.Mappings[2]).Result.Index, -3);
  ASSERT_EQ(c.Links.size(), 1u);
  ASSERT_TRUE(c.Links[0].Internal && c.Links[0].Internal->Range);
  // 951868799 is 23:59:59 read as UTC. The text places it at -07:30, so the instant lies 7 hours
  // and 30 minutes later and the offset is added.
  EXPECT_EQ(c.Links[0].Internal->Range->From.UnixNanos(), 951'868'799'000'000'001 + 7 * 3600'000'000'000 + 1800'000'000'000);
  EXPECT_EQ(c.Links[0].Internal->Range->To, Time{});
  // An empty list is kept apart from an absent one, or the rewritten text would lose
  // "transformations":[].
  EXPECT_TRUE(c.Links[0].Internal->Transformations && c.Links[0].Internal->Transformations->empty());

  // A statistic's value that JSON cannot spell fails the frame.
  f.Meta->Stats[1].Value = std::nan("");
  auto nan = FrameToJSON(f, FrameIncludeBoth);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "cannot write nan as a JSON number");
  // The setters on a statistic work on its configuration.
  QueryStat q;
  q.SetDecimals(3).SetMax(1);
  EXPECT_EQ(q.Decimals, 3);
  EXPECT_EQ(q.Max, 1.0);
}

TEST(ValueMappings, Reading) {
  struct Case {
    const char* in;
    std::string error;  // empty: reads
    size_t size;        // entries afterwards, starting from one
  };
  // One bad entry discards the whole array: before "ranges" stands a good mapping, yet the list
  // keeps just its old entry. A document that is no array leaves the list empty instead. The key
  // TYPE is not taken for type, so the outer keys must match in case, unlike those inside options.
  const Case cases[] = {
      {"[]", "", 0},
      {"null", "", 0},
      {R"([{"type":"value","options":{"a":{"text":"A"}}},{"type":"special","options":null}])", "", 2},
      {R"([{"TYPE":"range","Options":{}}])", "unknown mapping type: ", 1},
      {R"([{"options":{}}])", "unknown mapping type: ", 1},
      {R"([5])", "unknown mapping type: ", 1},
      {R"([{"type":"value","options":{}},{"type":"ranges","options":{}}])", "unknown mapping type: ranges", 1},
      {R"([{"type":7,"options":{}}])", "unknown mapping type: 7", 1},
      {R"([{"type":"range"}])", "unexpected end of JSON input", 1},
      {R"([{"type":"range","options":{"from":"5"}}])", R"(not a number: "\"5\"")", 1},
      {R"([{"type":"special","options":{"result":{"index":1.5}}}])", "cannot read index as an integer", 1},
      {R"({"type":"range"})", "mappings: expected array", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The entry is recognisable, so a list left alone can be told from a rebuilt one of the same
    // size.
    ValueMappings list{SpecialValueMapper{"before", {}}};
    auto st = UnmarshalValueMappingsJSON(c.in, list);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Only a part of the message is compared, so the text around it may vary.
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(list.size(), c.size);
    // A failed read keeps the list it had.
    if (!c.error.empty() && c.size == 1) {
      EXPECT_EQ(std::get<SpecialValueMapper>(list[0]).Match, "before");
    }
  }
  // Options keys match regardless of letter case; "from":null leaves the bound absent.
  ValueMappings list;
  ASSERT_TRUE(UnmarshalValueMappingsJSON(R"([{"type":"range","options":{"FROM":null,"To":2,"Result":{"Text":"t"}}}])", list));
  EXPECT_EQ(MappingsJSON(list), R"([{"type":"range","options":{"to":2,"result":{"text":"t"}}}])");
}

TEST(RFC3339, FormsAndErrors) {
  struct Case {
    Time t;
    std::string text;
  };
  // Nanoseconds count forward before 1970 too: second -1 plus 999999999 is one nanosecond before
  // the epoch. Zeros at the end of a fraction are dropped, and the offset of -19800 seconds moves
  // midnight back to 18:30 on the day before.
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
      {At(951782400, 120'000'000, -5 * 3600 - 1800), "2000-02-28T18:30:00.12-05:30"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRFC3339(c.t).value(), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
    // Writing the parsed time again shows that its offset survived, whatever the comparison of the
    // two times looks at.
    EXPECT_EQ(FormatRFC3339(*back).value(), c.text);
  }
  // Rejected are a missing time or zone, month 13, February 29 outside a leap year, a point
  // without digits, an offset without its colon and hour 24.
  for (const char* bad : {"", "1970-01-01", "1970-01-01T00:00:00", "1970-13-01T00:00:00Z", "2001-02-29T00:00:00Z",
                          "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00+0100", "1970-01-01T24:00:00Z"}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace data
