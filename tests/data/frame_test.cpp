/*
 * Checks the text table drawn for a frame: its heading and layout, the limits on fields and rows,
 * and the printed form of a cell for various types. Make builds frames filled with default values,
 * the tests change a few cells, and Cells splits the drawn table back into trimmed strings.
 * Comparing those strings keeps the tests independent of column widths. In the result the first
 * three entries are the name, label and type lines, and the data rows start at index 3.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "data/frame.h"

namespace data {
namespace {

// A frame of n rows per field type given, each field named after its index.
Frame Make(const std::vector<FieldType>& types, int64_t rows) {
  Frame f;
  f.Name = "t";
  for (size_t i = 0; i < types.size(); ++i) {
    // New elements start at their default, which the tests rely on: 0 for numbers, empty for
    // strings, null for nullable types.
    auto fl = NewFieldFromFieldType(types[i], rows);
    fl->Name = "f" + std::to_string(i);
    f.Fields.push_back(std::move(fl));
  }
  return f;
}

// The text lines of a table between its borders, each row's cells trimmed.
std::vector<std::vector<std::string>> Cells(const std::string& table) {
  std::vector<std::vector<std::string>> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t nl = table.find('\n', start);
    std::string line = table.substr(start, nl - start);
    start = nl + 1;
    // Drops the title lines and the rules, which don't start with a bar. Cell values in these
    // tests must not contain a bar, as it would split them.
    if (line.empty() || line[0] != '|') continue;
    std::vector<std::string> cells;
    size_t p = 1;
    for (size_t q; (q = line.find('|', p)) != std::string::npos; p = q + 1) {
      std::string c = line.substr(p, q - p);
      // In a blank cell nothing is found, so this erases the whole string; the npos + 1 on the
      // next line then wraps to 0 and is harmless.
      c.erase(0, c.find_first_not_of(' '));
      c.erase(c.find_last_not_of(' ') + 1);
      cells.push_back(c);
    }
    out.push_back(cells);
  }
  return out;
}

TEST(StringTable, Layout) {
  Frame f = Make({FieldTypeInt64, FieldTypeNullableFloat64, FieldTypeString}, 2);
  // Given out of order on purpose: the table must list labels sorted by key.
  f.Fields[0]->Labels = Labels{{"b", "2"}, {"a", "1"}};
  f.Fields[0]->Set(1, int64_t{-7});
  f.Fields[1]->Set(0, std::make_shared<double>(1e6));
  f.Fields[2]->Set(1, std::string("x y"));
  auto s = f.StringTable(-1, -1);
  ASSERT_TRUE(s) << s.error().message();
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  ASSERT_EQ(s->rfind("Name: t\nDimensions: 3 Fields by 2 Rows\n+", 0), 0u) << *s;
  const std::vector<std::vector<std::string>> want = {
      {"Name: f0", "Name: f1", "Name: f2"},
      {"Labels: a=1, b=2", "Labels:", "Labels:"},
      {"Type: []int64", "Type: []*float64", "Type: []string"},
      {"0", "1e+06", ""},
      {"-7", "null", "x y"},
  };
  EXPECT_EQ(Cells(*s), want) << *s;
  // Border, rule under the header, none between data rows.
  size_t rules = 0;
  for (size_t p = 0; (p = s->find("\n+", p)) != std::string::npos; ++p) ++rules;
  EXPECT_EQ(rules, 3u) << *s;
  EXPECT_NE(s->find("+-"), std::string::npos);
}

TEST(StringTable, Limits) {
  struct Case {
    const char* name;
    int64_t max_fields, max_rows;
    std::vector<std::vector<std::string>> body;  // cells after the three header lines
    std::string header0;                          // first header line
  };
  // A limit of zero or less means no limit for fields, while for rows 0 means none and a negative
  // value all. When something is cut, the marker takes up the last allowed place: 3 rows of 5 show
  // two rows and a line of dots, and 1 of 5 shows the dots alone.
  const Case cases[] = {
      {"every field and row", 0, -1, {{"0", "0", "0"}, {"1", "0", "0"}, {"2", "0", "0"}, {"3", "0", "0"}, {"4", "0", "0"}}, "Name: f0"},
      {"two fields of three", 2, -1, {{"0", "..."}, {"1", "..."}, {"2", "..."}, {"3", "..."}, {"4", "..."}}, "Name: f0"},
      {"one row of five", -1, 1, {{"...", "...", "..."}}, "Name: f0"},
      {"three rows of five", 3, 3, {{"0", "0", "0"}, {"1", "0", "0"}, {"...", "...", "..."}}, "Name: f0"},
      {"no rows", 2, 0, {}, "Name: f0"},
      {"max rows equal to rows", -1, 5, {{"0", "0", "0"}, {"1", "0", "0"}, {"2", "0", "0"}, {"3", "0", "0"}, {"4", "0", "0"}}, "Name: f0"},
  };
  Frame f = Make({FieldTypeUint8, FieldTypeInt8, FieldTypeInt8}, 5);
  // The counter is a uint8_t so that the value passed to Set has the element type of the column.
  for (uint8_t r = 0; r < 5; ++r) f.Fields[0]->Set(r, r);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = f.StringTable(c.max_fields, c.max_rows);
    ASSERT_TRUE(s) << s.error().message();
    auto cells = Cells(*s);
    // Must hold before the iterator is moved past the three header lines.
    ASSERT_GE(cells.size(), 3u) << *s;
    EXPECT_EQ(cells[0][0], c.header0);
    if (c.max_fields == 2) {
      // With a limit of 2, one of the three fields is drawn and the marker column counts the other
      // two.
      EXPECT_EQ(cells[0][1], "...+2 field...");
    }
    EXPECT_EQ(std::vector(cells.begin() + 3, cells.end()), c.body) << *s;
  }
  auto bad = f.StringTable(1, -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "maxFields must be less than 0 (unlimited) or greather than 2, got 1");
  // Removing one row leaves lengths 5, 4 and 5; the error names the first field that differs from
  // field 0.
  f.Fields[1]->Delete(0);
  auto uneven = f.StringTable(-1, -1);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().message(), "frame has different field lengths, field 0 is len 5 but field 1 is len 4");
}

TEST(StringTable, CellForms) {
  struct Case {
    FieldType type;
    Any value;
    std::string want;
  };
  auto utc = [](int64_t ns) { return Time::FromUnixNanos(ns); };
  // Numbers take their shortest form, with an exponent for very small or large ones: 0.0001 stays
  // plain, 0.000025 becomes 2.5e-05. A float is printed at its own precision, so 0.1f is 0.1.
  // Nullable values are passed as shared pointers, and an empty pointer prints as null.
  const Case cases[] = {
      {FieldTypeFloat64, 2.5e-5, "2.5e-05"},
      {FieldTypeFloat64, 123456.0, "123456"},
      {FieldTypeFloat64, 0.0001, "0.0001"},
      {FieldTypeFloat32, 0.1f, "0.1"},
      {FieldTypeNullableFloat32, std::make_shared<float>(1e7f), "1e+07"},
      {FieldTypeUint64, ~uint64_t{0}, "18446744073709551615"},
      {FieldTypeBool, true, "true"},
      {FieldTypeNullableBool, std::shared_ptr<bool>(), "null"},
      {FieldTypeEnum, EnumItemIndex{3}, "3"},
      {FieldTypeJSON, RawJSON(R"({"a":1})"), R"({"a":1})"},
      {FieldTypeNullableJSON, std::make_shared<RawJSON>("[1]"), "[1]"},
      {FieldTypeTime, utc(1704164645'500000000), "2024-01-02 03:04:05.5 +0000 UTC"},
      {FieldTypeNullableTime, std::make_shared<Time>(utc(-1)), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {FieldTypeTime, Time{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    Frame f = Make({c.type}, 1);
    f.Fields[0]->Set(0, c.value);
    auto s = f.StringTable(-1, -1);
    ASSERT_TRUE(s) << s.error().message();
    auto cells = Cells(*s);
    ASSERT_EQ(cells.size(), 4u) << *s;
    EXPECT_EQ(cells[3][0], c.want);
  }
  // A time in a zone of its own shows that zone's offset and name.
  Frame z = Make({FieldTypeTime}, 1);
  Time t = Time::FromUnixNanos(0);
  // The offset is in seconds east of UTC: -18000 prints as -0500 and moves midnight back to 19:00
  // on the day before.
  t.zone = std::make_shared<const Zone>(Zone{"EST", -5 * 3600});
  z.Fields[0]->Set(0, t);
  EXPECT_EQ(Cells(*z.StringTable(-1, -1))[3][0], "1969-12-31 19:00:00 -0500 EST");
}

// Without fields no borders are drawn, just the two title lines.
TEST(StringTable, FrameWithoutFields) {
  Frame f;
  f.Name = "empty";
  auto s = f.StringTable(-1, -1);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "Name: empty\nDimensions: 0 Fields by 0 Rows\n");
}

}  // namespace
}  // namespace data
