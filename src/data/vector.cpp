/*
 * Chooses the vector class for a field type known only at run time, and words the Misuse errors
 * that the vector templates raise through the throw helpers.
 */
#include "data/vector.h"

#include "core/text.h"

#include <fmt/format.h>

namespace data {

std::string AnyTypeName(const Any& v) { return v.has_value() ? core::TypeName(v.type()) : "<nil>"; }

void ThrowTypeMismatch(const Any& given, const std::type_info& expected) {
  throw Misuse(fmt::format("type mismatch: got {}, expected {}", AnyTypeName(given), core::TypeName(expected)));
}

void ThrowIndex(int64_t i, int64_t len) {
  throw Misuse(fmt::format("index out of range [{}] with length {}", i, len));
}

void ThrowLength(int64_t n) { throw Misuse(fmt::format("length out of range: {}", n)); }

void ThrowInsertBeyond() { throw Misuse("Invalid index; vector length should be greater or equal to that index"); }

std::unique_ptr<Vector> NewVector(FieldType t, int64_t n) {
  switch (t) {
// Gives two cases per element type, relying on the nullable number following the plain one: for
// Int8, 1 makes a PlainVector<int8_t> and 2 a NullableVector<int8_t>.
#define DATA_NEW(T, Name)                                                         \
  case FieldType##Name: return std::make_unique<PlainVector<T>>(n);               \
  case FieldType##Name + 1: return std::make_unique<NullableVector<T>>(n);
    DATA_ELEMENT_TYPES(DATA_NEW)
#undef DATA_NEW
    default: throw Misuse("unsupported FieldType");
  }
}

FieldType VectorFieldType(const Vector* v) { return v ? v->Type() : FieldTypeUnknown; }

}  // namespace data
