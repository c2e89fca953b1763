/*
 * Checks that frames survive the trip through JSON and that malformed documents are refused with a
 * useful message. Most tests go through three helpers: Read parses text into a frame, Write turns
 * a frame back into text, and Err returns the message of a failed read. Documents are compared as
 * exact text, so key order, number forms and escaping are part of what is fixed here. Further
 * tests cover metadata helpers, the codec that works inside a larger JSON stream, float
 * formatting, and the Arrow writer's errors and empty input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/arrow.h"
#include "data/encode.h"
#include "data/framejson.h"

namespace data {
namespace {

// Without st, a failed read fails the test; with st, the caller judges the status itself. The
// frame is returned in both cases.
std::unique_ptr<Frame> Read(std::string_view text, core::Status* st = nullptr) {
  auto f = std::make_unique<Frame>();
  auto s = UnmarshalFrameJSON(text, *f);
  if (st) *st = s;
  else EXPECT_TRUE(s) << s.error().message();
  return f;
}

// Returns the error message, or an empty string if the text was accepted, so comparing with "" is
// the test for success.
std::string Err(std::string_view text) {
  core::Status st = core::Ok();
  Read(text, &st);
  return st ? "" : st.error().message();
}

// A failed write is recorded as a test failure and yields an empty string, so the caller can go
// on.
std::string Write(const Frame& f, int include = FrameIncludeBoth) {
  auto j = FrameToJSON(f, include);
  EXPECT_TRUE(j) << j.error().message();
  return j ? *j : "";
}

// The output may differ from the input, as the writer adds each field's "type", puts "values"
// ahead of "nanos" and settles number forms, for example 1e-7 as 1e-07. Raw JSON cells keep their
// text, even the space in {"a": [1]}. Reading the output again must change nothing more.
TEST(FrameJSON, GoldenDocuments) {
  struct Case {
    const char* name;
    std::string in;   // read first, then written back
    std::string out;
  };
  const Case cases[] = {
      {"empty frame", R"({"schema":{"fields":[]},"data":{"values":[]}})",
       R"({"schema":{"fields":[]},"data":{"values":[]}})"},
      {"special floats",
       R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}},{"typeInfo":{"frame":"int8"}}]},)"
       R"("data":{"values":[[1,null,null,null,2.5],[1,2,3,4,5]],"entities":[{"NaN":[1],"Inf":[2],"NegInf":[3]},null]}})",
       R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"float64"}},{"type":"number","typeInfo":{"frame":"int8"}}]},)"
       R"("data":{"values":[[1,null,null,null,2.5],[1,2,3,4,5]],"entities":[{"NaN":[1],"Inf":[2],"NegInf":[3]},null]}})"},
      {"sub-millisecond times and nanos before values",
       R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time","nullable":true}}]},"data":{"nanos":[[1500,0,0]],"values":[[0,-1,null]]}})",
       R"({"schema":{"fields":[{"type":"time","typeInfo":{"frame":"time.Time","nullable":true}}]},"data":{"values":[[0,-1,null]],"nanos":[[1500,0,0]]}})"},
      {"number forms and exact integers",
       R"({"schema":{"fields":[{"typeInfo":{"frame":"uint64"}},{"typeInfo":{"frame":"float64"}},{"typeInfo":{"frame":"float32"}}]},)"
       R"("data":{"values":[[18446744073709551615,1,2],[1e-7,1e21,123456789],[0.1,1e-7,3.4028235e38]]}})",
       R"({"schema":{"fields":[{"type":"number","typeInfo":{"frame":"uint64"}},{"type":"number","typeInfo":{"frame":"float64"}},{"type":"number","typeInfo":{"frame":"float32"}}]},)"
       R"("data":{"values":[[18446744073709551615,1,2],[1e-07,1e+21,123456789],[0.1,1e-07,3.4028235e+38]]}})"},
      {"escaping: values HTML-safe, names plain",
       R"({"schema":{"name":"<a&b>","fields":[{"name":"<a&b>","typeInfo":{"frame":"string"},"labels":{"k":"<v>"}}]},"data":{"values":[["<a&b>"]]}})",
       R"({"schema":{"name":"<a&b>","fields":[{"name":"<a&b>","type":"string","typeInfo":{"frame":"string"},"labels":{"k":"<v>"}}]},"data":{"values":[["\u003ca\u0026b\u003e"]]}})"},
      {"raw JSON, enum, bool and empty labels",
       R"({"schema":{"fields":[{"typeInfo":{"frame":"json.RawMessage"},"labels":{}},{"typeInfo":{"frame":"enum"}},{"typeInfo":{"frame":"bool","nullable":true}}]},)"
       R"("data":{"values":[[{"a": [1]},null],[0,65535],[true,null]]}})",
       R"({"schema":{"fields":[{"type":"other","typeInfo":{"frame":"json.RawMessage"},"labels":{}},{"type":"enum","typeInfo":{"frame":"enum"}},{"type":"boolean","typeInfo":{"frame":"bool","nullable":true}}]},)"
       R"("data":{"values":[[{"a": [1]},null],[0,65535],[true,null]]}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Read(c.in);
    EXPECT_EQ(Write(*f), c.out);
    // What was written reads back to the same document.
    EXPECT_EQ(Write(*Read(c.out)), c.out);
  }
}

// The schema and data parts can be written separately. A selector naming neither, such as 0 or 4,
// gives an empty object and no error.
TEST(FrameJSON, IncludeSelector) {
  auto f = Read(R"({"schema":{"refId":"A","fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[1]]}})");
  EXPECT_EQ(Write(*f, FrameIncludeSchema), R"({"schema":{"refId":"A","fields":[{"type":"number","typeInfo":{"frame":"int8"}}]}})");
  EXPECT_EQ(Write(*f, FrameIncludeData), R"({"data":{"values":[[1]]}})");
  EXPECT_EQ(Write(*f, 0), "{}");
  EXPECT_EQ(Write(*f, 4), "{}");
}

TEST(FrameJSON, MetaAndConfig) {
  auto f = Read(R"({"schema":{"meta":{"type":"timeseries-wide","custom":{"b":1,"a":"x<y"},"notices":[{"severity":"warning","text":"t"}]},)"
                R"("fields":[{"typeInfo":{"frame":"float64"},"config":{"unit":"s","min":0,"max":1000000,"decimals":2,)"
                R"("thresholds":{"mode":"absolute","steps":[{"value":0,"color":"green"},{"value":80,"color":"red"}]}}}]}})");
  // The writer has its own order and defaults: a missing type version appears as [0,0], keys
  // inside "custom" are sorted, and "decimals" moves ahead of "min". The first threshold step
  // loses its value of 0, while the second keeps 80.
  EXPECT_EQ(Write(*f, FrameIncludeSchema),
            R"({"schema":{"meta":{"type":"timeseries-wide","typeVersion":[0,0],"custom":{"a":"x\u003cy","b":1},"notices":[{"severity":"warning","text":"t"}]},)"
            R"("fields":[{"type":"number","typeInfo":{"frame":"float64"},"config":{"unit":"s","decimals":2,"min":0,"max":1e+06,)"
            R"("thresholds":{"mode":"absolute","steps":[{"color":"green"},{"value":80,"color":"red"}]}}}]}})");
  // Severity is read from a fixed set of names, so an unknown one fails the whole document.
  EXPECT_NE(Err(R"({"schema":{"meta":{"notices":[{"severity":"fatal","text":""}]},"fields":[]}})").find("unrecognized notice severity fatal"),
            std::string::npos);
}

TEST(FrameJSON, AppendNoticesMakesTheMetadata) {
  Frame f;
  // The first call on a frame without metadata has to create it. The second notice sets no
  // severity, which is then left out of the text, while the inspect type is written as its number,
  // 3.
  f.AppendNotices({{.Severity = NoticeSeverityWarning, .Text = "slow"}, {.Text = "see", .Inspect = InspectTypeData}});
  ASSERT_TRUE(f.Meta);
  EXPECT_EQ(Write(f, FrameIncludeSchema),
            R"({"schema":{"meta":{"typeVersion":[0,0],"notices":[{"severity":"warning","text":"slow"},)"
            R"({"text":"see","inspect":3}]},"fields":[]}})");
  // Notices of a later call follow in order; the metadata stays the same record.
  auto meta = f.Meta;
  f.AppendNotices({{.Severity = NoticeSeverityError, .Text = "broken"}});
  EXPECT_EQ(f.Meta, meta);
  ASSERT_EQ(f.Meta->Notices.size(), 3u);
  EXPECT_EQ(f.Meta->Notices[2].Text, "broken");
}

TEST(FrameMeta, TypeInfoAndTexts) {
  // Both a null frame and a frame without metadata count as having no type: an empty name and a
  // zero version.
  auto [nothing, noVersion] = TypeInfo(nullptr);
  EXPECT_EQ(nothing, "");
  EXPECT_TRUE(noVersion.IsZero());
  Frame f;
  auto [none, zero] = TypeInfo(&f);
  EXPECT_EQ(none, "");
  EXPECT_TRUE(zero.IsZero());
  f.SetMeta(std::make_shared<FrameMeta>(FrameMeta{.Type = "timeseries-multi", .TypeVersion = {0, 1}}));
  auto [type, version] = TypeInfo(&f);
  EXPECT_EQ(type, "timeseries-multi");
  EXPECT_EQ(version.String(), "0.1");

  // 5 and -1 lie just outside the known values and must give an empty text, not an access past a
  // table.
  const std::vector<std::pair<int, std::string>> inspect = {
      {InspectTypeNone, ""}, {InspectTypeMeta, "meta"},   {InspectTypeError, "error"},
      {InspectTypeData, "data"}, {InspectTypeStats, "stats"}, {5, ""}, {-1, ""}};
  for (const auto& [v, text] : inspect) EXPECT_EQ(InspectTypeString(v), text) << v;
  // Unlike the inspect types, an unknown series type falls back to a word, "not".
  const std::vector<std::pair<TimeSeriesType, std::string>> series = {
      {TimeSeriesType::Not, "not"}, {TimeSeriesType::Long, "long"}, {TimeSeriesType::Wide, "wide"},
      {static_cast<TimeSeriesType>(7), "not"}, {static_cast<TimeSeriesType>(-1), "not"}};
  for (const auto& [v, text] : series) EXPECT_EQ(TimeSeriesTypeString(v), text) << text;

  EXPECT_TRUE(IsLogsFrameType("log-lines"));
  // The name is matched exactly: another case, a trailing space or a shortened form isn't
  // accepted.
  for (const char* t : {"Log-lines", "log-lines ", "logs", "", "timeseries-wide"}) EXPECT_FALSE(IsLogsFrameType(t)) << t;
  EXPECT_TRUE(IsKnownFrameType("log-lines"));
  // A frame type can be known and still belong to no kind.
  EXPECT_EQ(FrameTypeKind("log-lines"), "");
}

TEST(FrameJSON, ReaderEdges) {
  // First columns are read exactly; out-of-range values fail.
  auto f = Read(R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[9007199254740993,"0x10",-9223372036854775808]]}})");
  // This is 2^53 + 1; going through a double would turn it into 9007199254740992. The string
  // "0x10" in the next row is read as hexadecimal, giving 16.
  EXPECT_EQ(std::any_cast<int64_t>(f->Fields[0]->At(0)), 9007199254740993);
  EXPECT_EQ(std::any_cast<int64_t>(f->Fields[0]->At(1)), 16);
  auto u = Read(R"({"schema":{"fields":[{"typeInfo":{"frame":"*uint64"}}]},"data":{"values":[[18446744073709551615,"18446744073709551615","0x10",null]]}})");
  // The star in "*uint64" makes the column nullable. ConcreteAt returns the value together with a
  // flag that is false for null.
  EXPECT_EQ(std::any_cast<uint64_t>(u->Fields[0]->ConcreteAt(1).first), ~uint64_t{0});
  EXPECT_EQ(std::any_cast<uint64_t>(u->Fields[0]->ConcreteAt(2).first), 16u);
  EXPECT_FALSE(u->Fields[0]->ConcreteAt(3).second);
  auto s = Read(R"({"schema":{"fields":[{"typeInfo":{"frame":"string"}}]},"data":{"values":[[1.5,true,"x"]]}})");
  // A string column also takes numbers and booleans, and keeps them as their text.
  EXPECT_EQ(std::any_cast<std::string>(s->Fields[0]->At(0)), "1.5");
  EXPECT_EQ(std::any_cast<std::string>(s->Fields[0]->At(1)), "true");
  auto t = Read(R"({"schema":{"fields":[{"typeInfo":{"frame":"time"}},{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[1500.9],[1500]]}})");
  // "time" is another name for "time.Time". Values are milliseconds and a fraction is dropped:
  // 1500.9 gives the same time as 1500.
  EXPECT_EQ(std::any_cast<Time>(t->Fields[0]->At(0)), std::any_cast<Time>(t->Fields[1]->At(0)));
  EXPECT_EQ(std::any_cast<Time>(t->Fields[0]->At(0)).UnixNanos(), 1'500'000'000);
  auto typed = Read(R"({"schema":{"fields":[{"TypeInfo":{"frame":"int64","nullable":true},"type":"zzz"},{"typeInfo":{"frame":"*int64"}},{"typeInfo":{"frame":"float"}}]}})");
  // Inside a field the key may be written "TypeInfo", the type comes from there and not from the
  // meaningless "type", and nullability can be given by flag or by star. "float" means float64.
  EXPECT_EQ(typed->Fields[0]->Type(), FieldTypeNullableInt64);
  EXPECT_EQ(typed->Fields[1]->Type(), FieldTypeNullableInt64);
  EXPECT_EQ(typed->Fields[2]->Type(), FieldTypeFloat64);

  // Start of a document with two int8 columns, left open after "values" so that a case can add its
  // columns and close the braces.
  const std::string two = R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"int8"}}]},"data":{"values":)";
  struct Case {
    std::string in, want;  // substring of the error
  };
  // Order matters to the reader: the schema has to come before the data, and "values" before
  // "entities". The first column sets the row count for the rest, so after [1,2,3] both a column
  // of two and one of four fail, with different messages. Indexes in "entities" start at 0, which
  // puts row 1 outside a column of one row. An int8 ends at 127, so 300 is refused in the first
  // column and in later ones.
  const Case cases[] = {
      {R"({"data":{"values":[[1]]},"schema":{"fields":[]}})", "fields is nil, malformed key order or frame without schema"},
      {R"({"Schema":{}})", "bind l1: unexpected field: Schema"},
      {two + "[[1,2,3],[1,2]]}}", "readInt8VectorJSON: expected array"},
      {two + "[[1,2,3],[1,2,3,4]]}}", "read: expected close array"},
      {two + "[[300],[1]]}}", "value out of range for int8"},
      {two + "[[1],[300]]}}", "readInt8VectorJSON: value out of range for int8"},
      {two + "[[1],[1],[1]]}}", "values: more columns than the frame has fields"},
      {two + "[[1],[1]],\"nanos\":[[5]]}}", "nanos: field 0 is not a time field"},
      {two + "[[1],[1]],\"entities\":[{\"NaN\":[0]}]}}", "entities: field 0 is not a floating-point field"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"entities":[{"NaN":[0]}],"values":[[1]]}})", "entities before values"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[1]}]}})", "row 1 is outside field 0"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"uint64"}}]},"data":{"values":[["12a"]]}})", "readArrayOfNumbers[uint64]: cannot parse string"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},"data":{"values":[[1]]}})", "unable to convert bool in json [number]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[{}]]}})", "unable to convert int64 in json [object]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[true]]}})", "unable to convert int64 in json [boolean]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[[]]]}})", "unable to convert float64 in json [array]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},"data":{"values":[["x"]]}})", "unable to convert bool in json [text]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[["x"]]}})", R"(not a number: "x")"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[["1e999"]]}})", R"(number out of range: "1e999")"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[["x"]]}})", "error reading time"},
      {R"({"schema":{"fields":[{"typeInfo":{"nullable":true}}]}})", "schema field 0 has no element type"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"*int"}}]}})", "unknown field type: *int"},
  };
  for (auto& c : cases) {
    // If a document is wrongly accepted, err is empty and the search below fails, so each case
    // also checks that there is an error.
    std::string err = Err(c.in);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.in << "\n" << err;
  }
  // Unknown members of "data" are skipped.
  EXPECT_EQ(Err(two + "[[1],[2]],\"extra\":{\"x\":[1]}}}"), "");
}

TEST(FrameJSON, RoundTripOfEveryType) {
  Frame f;
  f.Name = "all";
  f.RefID = "R";
  f.Meta = std::make_shared<FrameMeta>();
  f.Meta->ExecutedQueryString = "q";
  // The field types are numbered 1 to 30, so the field of type t sits at index t - 1. Each starts
  // with four default rows.
  for (int t = 1; t <= 30; ++t) {
    auto fl = NewFieldFromFieldType(static_cast<FieldType>(t), 4);
    fl->Name = "f" + std::to_string(t);
    fl->Labels = Labels{{"t", std::to_string(t)}};
    f.Fields.push_back(std::move(fl));
  }
  // Set needs a value of the column's exact element type, or a shared pointer to one if the column
  // is nullable.
  auto set = [&](FieldType t, int64_t row, Any v) { f.Fields[t - 1]->Set(row, v); };
  set(FieldTypeInt64, 0, std::numeric_limits<int64_t>::min());
  set(FieldTypeUint64, 0, ~uint64_t{0});
  set(FieldTypeFloat64, 0, std::nan(""));
  set(FieldTypeFloat64, 1, HUGE_VAL);
  set(FieldTypeFloat64, 2, 1e-300);
  set(FieldTypeNullableFloat32, 0, std::make_shared<float>(-HUGE_VALF));
  set(FieldTypeTime, 0, Time::FromUnixNanos(-500'001));
  set(FieldTypeTime, 1, Time::FromUnixNanos(1'700'000'000'123'456'789));
  set(FieldTypeNullableTime, 2, std::make_shared<Time>(Time::FromUnixNanos(1)));
  set(FieldTypeString, 0, std::string("\xff<\u2028"));
  set(FieldTypeJSON, 0, RawJSON(R"({"x":[1,2]})"));
  set(FieldTypeNullableEnum, 1, std::make_shared<EnumItemIndex>(EnumItemIndex{9}));
  // Written, read and written again: this shows losses that a single write would hide, such as
  // rounded integers or dropped nanoseconds.
  std::string once = Write(f);
  auto back = Read(once);
  // Only the invalid byte changes: written as \ufffd, it reads back as U+FFFD itself.
  std::string again = Write(*back);
  std::string want = once;
  want.replace(want.find("\\ufffd"), 6, "\xef\xbf\xbd");
  EXPECT_EQ(again, want);
  ASSERT_EQ(back->Fields.size(), 30u);
  for (int t = 1; t <= 30; ++t) EXPECT_EQ(back->Fields[t - 1]->Type(), t);
  // A time before the epoch with a part below a millisecond must come back to the nanosecond. The
  // next value is far above 2^53, so it would lose digits in a double.
  EXPECT_EQ(std::any_cast<Time>(back->Fields[FieldTypeTime - 1]->At(0)).UnixNanos(), -500'001);
  EXPECT_EQ(std::any_cast<Time>(back->Fields[FieldTypeTime - 1]->At(1)).UnixNanos(), 1'700'000'000'123'456'789);
  // NaN is unequal to itself, so it can't be checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(std::any_cast<double>(back->Fields[FieldTypeFloat64 - 1]->At(0))));
  EXPECT_EQ(std::any_cast<int64_t>(back->Fields[FieldTypeInt64 - 1]->At(0)), std::numeric_limits<int64_t>::min());
  // Invalid UTF-8 in a string value is written as \ufffd, and reads back as U+FFFD.
  EXPECT_NE(once.find(R"("\ufffd\u003c\u2028")"), std::string::npos);
}

TEST(FrameJSON, EveryPrefixAndEveryDeletionIsHandled) {
  const std::string doc =
      R"({"schema":{"name":"n","refId":"A","fields":[{"name":"t","typeInfo":{"frame":"time.Time"}},{"typeInfo":{"frame":"float64","nullable":true},"labels":{"a":"b"}}]},)"
      R"("data":{"values":[[1,2],[null,1.5]],"entities":[null,null],"nanos":[[1,2],null]}})";
  // The whole document must be accepted first; otherwise the failures below would prove nothing
  // about the cuts.
  ASSERT_EQ(Err(doc), "");
  for (size_t n = 0; n < doc.size(); ++n) {
    Frame f;
    auto st = UnmarshalFrameJSON(doc.substr(0, n), f);
    // A shorter prefix lacks at least the last brace and must fail. The empty text is read too,
    // but its result isn't checked.
    if (n > 0) {
      EXPECT_FALSE(st) << "prefix " << n;
    }
    // Leaves out the single character at n. Some of these texts are still valid, for example when
    // the name "n" becomes an empty string, so success is allowed here.
    std::string cut = doc.substr(0, n) + doc.substr(n + 1);
    Frame g;
    auto ok = UnmarshalFrameJSON(cut, g);  // must not crash or read out of bounds
    if (ok) {
      // An accepted frame must also be writable, unless its fields differ in length, in which case
      // RowLen has no value.
      EXPECT_TRUE(FrameToJSON(g, FrameIncludeBoth) || g.RowLen().has_value() == false);
    }
  }
}

TEST(FrameJSON, DepthAndListLimits) {
  // The brackets are balanced, so the depth of 2000 is the one thing wrong with this text.
  std::string deep = R"({"schema":{"fields":[{"typeInfo":{"frame":"json.RawMessage"}}]},"data":{"values":[[)" +
                     std::string(2000, '[') + std::string(2000, ']') + "]]}}";
  EXPECT_NE(Err(deep).find("nested deeper"), std::string::npos);
  Frames list;
  EXPECT_TRUE(UnmarshalFramesJSON("[null,{}]", list));
  // A null in the list still takes a place, which keeps positions in line with the input.
  EXPECT_EQ(list.size(), 2u);
  // The two objects have no comma between them.
  EXPECT_FALSE(UnmarshalFramesJSON("[{} {}]", list));
}

TEST(FrameCodec, EmptyEncodeDecode) {
  Frame named;
  named.Name = "only a name";
  // A name alone doesn't make a frame non-empty. A reference id, metadata without content or a
  // field without rows each do, as the checks below show.
  EXPECT_TRUE(FrameCodec::IsEmpty(named));
  Frame ref;
  ref.RefID = "A";
  EXPECT_FALSE(FrameCodec::IsEmpty(ref));
  Frame meta;
  meta.Meta = std::make_shared<FrameMeta>();
  EXPECT_FALSE(FrameCodec::IsEmpty(meta));
  Frame fields;
  fields.Fields.push_back(NewFieldFromFieldType(FieldTypeInt8, 0));
  EXPECT_FALSE(FrameCodec::IsEmpty(fields));

  // A frame that cannot be written leaves the output as it was.
  std::string out = "[";
  // Lengths 0 and 1 don't fit together, so the frame can't be written.
  fields.Fields.push_back(NewFieldFromFieldType(FieldTypeInt8, 1));
  EXPECT_FALSE(FrameCodec::Encode(fields, out));
  EXPECT_EQ(out, "[");
  // Encode appends: the opening bracket already in out stays, and closing the list is left to the
  // caller.
  ASSERT_TRUE(FrameCodec::Encode(ref, out));
  EXPECT_EQ(out, R"([{"schema":{"refId":"A","fields":[]},"data":{"values":[]}})");

  // Decoding replaces the target, or leaves it untouched on failure.
  Frame target;
  target.Name = "old";
  // The 300 turns up after the new name has been read, so this also shows that a partly read frame
  // isn't copied into the target.
  JSONReader bad(R"({"schema":{"name":"new","fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[300]]}})");
  FrameCodec::Decode(target, bad);
  // Decode returns nothing; failure is kept in the reader, so callers have to check ok()
  // afterwards.
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(target.Name, "old");
  EXPECT_TRUE(target.Fields.empty());
  JSONReader good(R"({"schema":{"name":"new","fields":[{"typeInfo":{"frame":"int8"}}]},"data":{"values":[[3]]}})");
  FrameCodec::Decode(target, good);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(target.Name, "new");
  EXPECT_EQ(target.Rows(), 1);
}

TEST(FloatForms, ShortAndJSON) {
  // The two forms switch to an exponent at different sizes: the short one already writes a million
  // as 1e+06, while the JSON one keeps 123456789 plain and uses an exponent for 1e21. The second
  // argument is true for a value that was a float, so that 0.1f gives 0.1 and not the longer
  // digits of its double.
  EXPECT_EQ(FormatFloat(1e6, false, FloatForm::kShort), "1e+06");
  EXPECT_EQ(FormatFloat(123456, false, FloatForm::kShort), "123456");
  EXPECT_EQ(FormatFloat(0.0001, false, FloatForm::kShort), "0.0001");
  EXPECT_EQ(FormatFloat(2.5e-5, false, FloatForm::kShort), "2.5e-05");
  EXPECT_EQ(FormatFloat(1e-7, false, FloatForm::kJSON), "1e-07");
  EXPECT_EQ(FormatFloat(1e21, false, FloatForm::kJSON), "1e+21");
  EXPECT_EQ(FormatFloat(123456789, false, FloatForm::kJSON), "123456789");
  EXPECT_EQ(FormatFloat(0.1f, true, FloatForm::kJSON), "0.1");
}

TEST(Arrow, ErrorsAndEmptyFrames) {
  // The first frame is fine; the null after it has to fail the whole list.
  Frames list{std::make_shared<Frame>(), nullptr};
  auto r = MarshalArrow(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame can not be nil");
  // An empty list is no error, unlike a null inside one.
  EXPECT_TRUE(MarshalArrow(Frames{}));
  Frame f;
  f.Fields.push_back(NewFieldFromFieldType(FieldTypeInt8, 3));
  f.Fields.push_back(NewFieldFromFieldType(FieldTypeInt8, 0));
  auto bad = MarshalArrow(f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "frame has different field lengths, field 0 is len 3 but field 1 is len 0");
  Frame g;
  auto file = MarshalArrow(g);
  ASSERT_TRUE(file);
  // Even a frame without fields makes a complete file, with the Arrow file marker at both ends.
  EXPECT_EQ(file->substr(0, 6), "ARROW1");
  EXPECT_EQ(file->substr(file->size() - 6), "ARROW1");
  EXPECT_EQ(file->size() % 2, 0u);
  // A default time lies in year 1, far before the earliest moment that fits in 64 bits of
  // nanoseconds, around 1677. The result is pinned to the smallest value instead of wrapping
  // round.
  Time year1;
  EXPECT_EQ(year1.UnixNanos(), std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace data
