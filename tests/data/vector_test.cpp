/*
 * Exercises typed vectors and fields, the frames built from them, and label sets. One
 * parameterised test drives the same run of set, insert, delete and misuse through every field
 * type, and the others pin down single behaviours with hand-picked values. Elements travel as Any,
 * holding a T for a plain type and a shared_ptr<T> for a nullable one, so the exact C++ type
 * inside matters. Caller mistakes are expected as Misuse exceptions, while bad data is expected as
 * a failed result with a message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "data/frame.h"

namespace data {
namespace {

// One sample element per field type, plain then nullable.
Any Sample(FieldType t) {
  // Switching on the plain type lets one case serve both forms; the macro then wraps the value in
  // a shared_ptr when t is nullable.
  switch (NonNullableType(t)) {
#define SAMPLE(T, Name, v) \
  case FieldType##Name: return Nullable(t) ? Any(std::make_shared<T>(v)) : Any(T(v));
    SAMPLE(int8_t, Int8, -7) SAMPLE(int16_t, Int16, -300) SAMPLE(int32_t, Int32, 70000)
    SAMPLE(int64_t, Int64, int64_t{1} << 60) SAMPLE(uint8_t, Uint8, 200) SAMPLE(uint16_t, Uint16, 60000)
    SAMPLE(uint32_t, Uint32, 4000000000u) SAMPLE(uint64_t, Uint64, ~uint64_t{0}) SAMPLE(float, Float32, 1.5f)
    SAMPLE(double, Float64, -2.25) SAMPLE(std::string, String, "text") SAMPLE(bool, Bool, true)
    SAMPLE(Time, Time, Time::FromUnixNanos(1500)) SAMPLE(RawJSON, JSON, RawJSON("[1]"))
    SAMPLE(EnumItemIndex, Enum, EnumItemIndex{3})
#undef SAMPLE
    default: return {};
  }
}

// A value of another type than every element type of t.
Any Foreign(FieldType t) { return NonNullableType(t) == FieldTypeInt32 ? Any(int64_t{5}) : Any(int32_t{5}); }

// The parameter is the numeric value of a FieldType, which lets the suite below walk the types as
// a range of integers.
class EveryKind : public ::testing::TestWithParam<int> {
 protected:
  FieldType t() const { return static_cast<FieldType>(GetParam()); }
};

TEST_P(EveryKind, OperationsKeepTypeAndOrder) {
  auto f = NewFieldFromFieldType(t(), 4);
  EXPECT_EQ(f->Type(), t());
  EXPECT_EQ(f->Len(), 4);
  EXPECT_EQ(f->Name, "");
  // New rows: zero for plain kinds, absent for nullable ones.
  EXPECT_EQ(f->ConcreteAt(0).second, !Nullable(t()));
  // A null element comes back as an Any holding a null shared_ptr, so has_value() is true although
  // the row is absent.
  if (Nullable(t())) {
    Any at = f->At(0);
    ASSERT_TRUE(at.has_value()) << "a typed null, not the empty value";
  }
  Any v = Sample(t());
  f->Set(1, v);
  // Inserting at 0 moves the value set at row 1 to row 2, so rows 0 and 2 are both present.
  // Deleting row 0 brings it back to row 1.
  f->Insert(0, v);
  EXPECT_EQ(f->Len(), 5);
  EXPECT_TRUE(f->ConcreteAt(0).second);
  EXPECT_TRUE(f->ConcreteAt(2).second);
  f->Delete(0);
  EXPECT_EQ(f->Len(), 4);
  EXPECT_TRUE(f->ConcreteAt(1).second);
  // Misuse: wrong type before a bad index, bad index, negative count, insert past the end.
  try {
    // Both the type and the index are wrong here. Expecting the type message fixes the order in
    // which Set checks them.
    f->Set(99, Foreign(t()));
    FAIL();
  } catch (const Misuse& e) {
    EXPECT_NE(std::string(e.what()).find("type mismatch"), std::string::npos);
  }
  EXPECT_THROW(f->At(4), Misuse);
  EXPECT_THROW(f->At(-1), Misuse);
  EXPECT_THROW(f->Extend(-1), Misuse);
  EXPECT_THROW(f->Insert(6, v), Misuse);
  EXPECT_THROW(f->Append(Foreign(t())), Misuse);
  // The refused calls must not have changed the length.
  EXPECT_EQ(f->Len(), 4);
  // Nullable kinds take the empty value as absent; plain kinds refuse it.
  if (Nullable(t())) {
    f->Set(1, Any());
    EXPECT_FALSE(f->ConcreteAt(1).second);
  } else {
    EXPECT_THROW(f->Set(1, Any()), Misuse);
  }
}

// Range leaves out its end, so this runs 1 to 30: the fifteen kinds in Sample, each plain and
// nullable. The value 31 is used below as the first invalid type.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::Range(1, 31));

TEST(FieldType, TextsAliasesAndPairs) {
  EXPECT_EQ(String(FieldTypeUnknown), "invalid/unsupported");
  EXPECT_EQ(ItemTypeString(FieldTypeUnknown), "invalid/unsupported type");
  EXPECT_EQ(String(static_cast<FieldType>(31)), "[]invalid/unsupported type");
  EXPECT_EQ(String(FieldTypeNullableTime), "[]*time.Time");
  EXPECT_EQ(*FieldTypeFromItemTypeString("int"), FieldTypeInt64);
  EXPECT_EQ(*FieldTypeFromItemTypeString("double"), FieldTypeFloat64);
  // The short alias "int" is accepted for the plain type only; its starred form is not a known
  // name.
  EXPECT_FALSE(FieldTypeFromItemTypeString("*int"));
  FieldType t = FieldTypeBool;
  auto st = UnmarshalFieldType("\"*int\"", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown field type: *int");
  // A failed unmarshal leaves the caller's variable as it was.
  EXPECT_EQ(t, FieldTypeBool);
  EXPECT_THROW(NullableType(FieldTypeUnknown), Misuse);
  EXPECT_TRUE(Nullable(FieldTypeNullableEnum));
  EXPECT_FALSE(Numeric(FieldTypeBool));
  EXPECT_THROW(NewFieldFromFieldType(FieldTypeUnknown, 1), Misuse);
  EXPECT_THROW(NewFieldFromFieldType(static_cast<FieldType>(31), 1), Misuse);
}

TEST(Vector, NullableReferencesAreShared) {
  NullableVector<int32_t> v(2);
  auto r = std::make_shared<int32_t>(7);
  v.Set(0, r);
  *r = 8;
  // Set stores the shared_ptr itself, so writing 8 through r changes the element too.
  EXPECT_EQ(std::any_cast<int32_t>(v.ConcreteAt(0).first), 8);
  int32_t plain = 5;
  v.SetConcrete(1, plain);
  plain = 6;
  // SetConcrete copies the value, so changing the local variable to 6 leaves the row at 5.
  EXPECT_EQ(std::any_cast<int32_t>(v.ConcreteAt(1).first), 5);
  auto copy = std::any_cast<std::shared_ptr<int32_t>>(v.CopyAt(0));
  *copy = 100;
  // CopyAt allocates a new value; writing 100 through it does not reach the vector.
  EXPECT_EQ(std::any_cast<int32_t>(v.ConcreteAt(0).first), 8);
  EXPECT_THROW(v.SetConcrete(0, int64_t{5}), Misuse);
  // The pointer is null, but its type is still checked: only an empty Any or a pointer to the
  // element type can stand for an absent value.
  EXPECT_THROW(v.Set(0, std::shared_ptr<int64_t>()), Misuse);
  NullableVector<EnumItemIndex> e(1);
  EXPECT_THROW(e.Set(0, std::make_shared<uint16_t>(1)), Misuse);
  // PointerAt gives the address of the stored shared_ptr, not of the number, so resetting it
  // through that address makes the row absent.
  auto* slot = std::any_cast<std::shared_ptr<int32_t>*>(v.PointerAt(1));
  slot->reset();
  EXPECT_FALSE(v.ConcreteAt(1).second);
}

TEST(Vector, NaNKeepsItsBits) {
  PlainVector<double> v(1);
  // A NaN with extra payload bits. NaN never equals itself, so the test compares the bits through
  // memcpy instead of the doubles.
  uint64_t bits = 0x7ff8000000000123ULL;
  double d;
  std::memcpy(&d, &bits, 8);
  v.Set(0, d);
  double back = std::any_cast<double>(v.At(0));
  uint64_t got;
  std::memcpy(&got, &back, 8);
  EXPECT_EQ(got, bits);
}

TEST(Field, FloatAt) {
  struct Case {
    FieldType type;
    Any value;  // empty: the new element
    double want;
    std::string err;  // substring
  };
  // The largest uint64 has no exact double and rounds up to 2^64. A time converts to whole
  // milliseconds, cut toward zero: -1,500,000 ns is -1.5 ms and gives -1. A null float reads as
  // NaN but a null bool as 0, and a string with a leading space is refused.
  const Case cases[] = {
      {FieldTypeUint64, ~uint64_t{0}, 18446744073709551616.0, ""},
      {FieldTypeNullableFloat64, {}, NAN, ""},
      {FieldTypeNullableBool, {}, 0, ""},
      {FieldTypeBool, true, 1, ""},
      {FieldTypeString, std::string("1e3"), 1000, ""},
      {FieldTypeString, std::string(" 1"), 0, R"(not a number: " 1")"},
      {FieldTypeString, std::string("1e400"), 0, R"(number out of range: "1e400")"},
      {FieldTypeTime, Time::FromUnixNanos(-1'500'000), -1, ""},
      {FieldTypeEnum, EnumItemIndex{1}, 0, "unsupported field type"},
      {FieldTypeJSON, RawJSON("1"), 0, "unsupported field type"},
  };
  for (auto& c : cases) {
    auto f = NewFieldFromFieldType(c.type, 1);
    if (c.value.has_value()) f->Set(0, c.value);
    auto got = f->FloatAt(0);
    SCOPED_TRACE(String(c.type));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // A NaN expectation cannot be checked with EXPECT_EQ, so the exact bit pattern is compared.
    if (std::isnan(c.want)) {
      uint64_t bits;
      std::memcpy(&bits, &*got, 8);
      EXPECT_EQ(bits, 0x7FF8000000000001ULL);
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  // For the same null bool that FloatAt reads as 0, NullableFloatAt succeeds with an empty
  // optional, so absence stays visible.
  auto nb = NewFieldFromFieldType(FieldTypeNullableBool, 1);
  auto n = nb->NullableFloatAt(0);
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
}

TEST(Frame, RowLenSchemaAndCopies) {
  Frame f;
  f.Fields.push_back(NewFieldFromFieldType(FieldTypeTime, 2));
  f.Fields.push_back(NewFieldFromFieldType(FieldTypeFloat64, 2));
  f.Fields.push_back(NewFieldFromFieldType(FieldTypeBool, 2));
  auto s = GetTimeSeriesSchema(f);
  // The float field becomes the value and the bool field a factor; with a factor present the
  // schema is Long.
  EXPECT_EQ(s.Type, TimeSeriesType::Long);
  EXPECT_EQ(s.ValueIndices, std::vector<size_t>{1});
  EXPECT_EQ(s.FactorIndices, std::vector<size_t>{2});
  // Two values for three fields: fields 0 and 1 grow to three rows while field 2 stays at two,
  // which RowLen then reports.
  f.AppendRow({Time(), 1.0});
  auto rl = f.RowLen();
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().message(), "frame has different field lengths, field 0 is len 3 but field 2 is len 2");
  f.Meta = std::make_shared<FrameMeta>();
  f.Fields[1]->Config = std::make_shared<FieldConfig>();
  auto e = f.EmptyCopy();
  EXPECT_FALSE(e->Meta);
  EXPECT_FALSE(e->Fields[1]->Config);
  // The copy drops Meta and Config, but gives the field a label set that is present and empty.
  EXPECT_TRUE(e->Fields[0]->Labels && e->Fields[0]->Labels->empty());
  EXPECT_EQ(e->Rows(), 0);
  auto names = f.SetFieldNames({"a"});
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "can not set field names, number of names 1 does not match frame field length 3");
}

TEST(Labels, TextFingerprintAndJSON) {
  Labels l{{"b", "2"}, {"a", "1"}};
  // The labels were given as b then a; both text forms put them in key order.
  EXPECT_EQ(LabelsString(l), "a=1, b=2");
  EXPECT_EQ(LabelsJSON(l), R"({"a":"1","b":"2"})");
  EXPECT_EQ(FingerprintString(Fingerprint({{"a", "b"}})), "2ce55b7ef9db6ad8");
  // Both sets join to the same letters "abc", so the fingerprint has to mark where a name ends and
  // its value starts.
  EXPECT_NE(Fingerprint({{"a", "bc"}}), Fingerprint({{"ab", "c"}}));
  EXPECT_EQ(Fingerprint({}), 0xcbf29ce484222325ULL);
  // Quotes and newlines are escaped, but < and & are written as they are.
  EXPECT_EQ(LabelsJSON({{"v", "<&\"\n"}}), R"({"v":"<&\"\n"})");
  EXPECT_TRUE(LabelsContain(l, {}));
  EXPECT_FALSE(LabelsContain({}, {{"a", "1"}}));
}

}  // namespace
}  // namespace data
