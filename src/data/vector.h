// Typed columns: one template for the plain kinds, one for the nullable kinds.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "data/types.h"

namespace data {

// The fifteen element types with the plain field type of each.
#define DATA_ELEMENT_TYPES(X)                                                                           \
  X(int8_t, Int8) X(int16_t, Int16) X(int32_t, Int32) X(int64_t, Int64) X(uint8_t, Uint8)                \
  X(uint16_t, Uint16) X(uint32_t, Uint32) X(uint64_t, Uint64) X(float, Float32) X(double, Float64)        \
  X(std::string, String) X(bool, Bool) X(Time, Time) X(RawJSON, JSON) X(EnumItemIndex, Enum)

// Has no general definition, so asking for the field type of an unlisted element type fails to
// compile.
template <typename T>
struct ElementKind;
#define DATA_KIND(T, Name) \
  template <>              \
  struct ElementKind<T> {  \
    static constexpr FieldType plain = FieldType##Name; \
  };
DATA_ELEMENT_TYPES(DATA_KIND)
#undef DATA_KIND

[[noreturn]] void ThrowTypeMismatch(const Any& given, const std::type_info& expected);
[[noreturn]] void ThrowIndex(int64_t i, int64_t len);
[[noreturn]] void ThrowLength(int64_t n);
[[noreturn]] void ThrowInsertBeyond();
std::string AnyTypeName(const Any& v);

// Column interface that hides the element type behind Any. A plain column of T trades in T, a
// nullable one in std::shared_ptr<T>; the Concrete methods trade in T for both. Types must match
// exactly, as Any converts nothing.
class Vector {
 public:
  virtual ~Vector() = default;
  virtual void Append(const Any& v) = 0;
  virtual Any At(int64_t i) const = 0;
  // The flag is false for an absent element, and the value is then a zero T rather than an empty
  // Any.
  virtual std::pair<Any, bool> ConcreteAt(int64_t i) const = 0;
  virtual Any CopyAt(int64_t i) const = 0;
  virtual void Delete(int64_t i) = 0;
  virtual void Extend(int64_t n) = 0;
  virtual void Insert(int64_t i, const Any& v) = 0;
  virtual int64_t Len() const = 0;
  // Gives a raw pointer to the slot itself, T* for plain and std::shared_ptr<T>* for nullable
  // columns. Growing, inserting or deleting can move the slots and leave it dangling.
  virtual Any PointerAt(int64_t i) = 0;
  virtual void Set(int64_t i, const Any& v) = 0;
  virtual void SetConcrete(int64_t i, const Any& v) = 0;
  virtual FieldType Type() const = 0;
};

namespace detail {
template <typename Slot>
void CheckIndex(const std::vector<Slot>& v, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(v.size())) ThrowIndex(i, static_cast<int64_t>(v.size()));
}
// Refuses negative positions only; the caller must already have ruled out those past the end.
template <typename Slot>
void InsertSlot(std::vector<Slot>& v, int64_t i, Slot s) {
  if (i < 0) ThrowIndex(i, static_cast<int64_t>(v.size()));
  v.insert(v.begin() + i, std::move(s));
}
}  // namespace detail

// What both families share: one contiguous list of slots.
template <typename Slot>
class SlotVector : public Vector {
 public:
  void Delete(int64_t i) override {
    detail::CheckIndex(v_, i);
    v_.erase(v_.begin() + i);
  }
  // New slots are value-initialized: zero for numbers, the year 1 instant for Time, null for
  // nullable columns.
  void Extend(int64_t n) override {
    if (n < 0) ThrowLength(n);
    v_.resize(v_.size() + static_cast<size_t>(n));
  }
  int64_t Len() const override { return static_cast<int64_t>(v_.size()); }

 protected:
  SlotVector() = default;
  explicit SlotVector(int64_t n) {
    if (n < 0) ThrowLength(n);
    v_.resize(static_cast<size_t>(n));
  }
  // Tests the upper bound only, and lets i equal the length, which appends. A negative i gets
  // through here and is stopped in InsertSlot.
  void CheckInsert(int64_t i) const {
    if (i > Len()) ThrowInsertBeyond();
  }
  // Insert at i after CheckInsert and the value's type test.
  void Place(int64_t i, Slot s) {
    if (i == Len()) return v_.push_back(std::move(s));
    detail::InsertSlot(v_, i, std::move(s));
  }
  std::vector<Slot> v_;
};

// Booleans are kept one per byte so that PointerAt can hand out a bool*.
struct BoolCell {
  bool v = false;
};
// std::vector<bool> packs its bits and has no bool to point at, so bool alone is swapped for
// BoolCell; other types are stored as they are.
template <typename T>
using Cell = std::conditional_t<std::is_same_v<T, bool>, BoolCell, T>;

// Column whose elements are always present. Wrap and Ref hide the BoolCell detour, so the other
// methods are written once for all types.
template <typename T>
class PlainVector final : public SlotVector<Cell<T>> {
  using SlotVector<Cell<T>>::v_;

 public:
  explicit PlainVector(int64_t n = 0) : SlotVector<Cell<T>>(n) {}
  explicit PlainVector(const std::vector<T>& values) {
    v_.reserve(values.size());
    for (const T& x : values) v_.push_back(Wrap(x));
  }

  // Take throws before push_back runs, so a value of the wrong type leaves the column as it was.
  void Append(const Any& v) override { v_.push_back(Wrap(Take(v))); }
  Any At(int64_t i) const override {
    detail::CheckIndex(v_, i);
    return Get(i);
  }
  std::pair<Any, bool> ConcreteAt(int64_t i) const override { return {At(i), true}; }
  Any CopyAt(int64_t i) const override { return At(i); }
  // A position past the end is reported first, then a wrong type, then a negative position.
  void Insert(int64_t i, const Any& v) override {
    this->CheckInsert(i);
    this->Place(i, Wrap(Take(v)));
  }
  Any PointerAt(int64_t i) override {
    detail::CheckIndex(v_, i);
    return &Ref(i);
  }
  // The type is tested before the index, so a call wrong in both ways reports the type.
  void Set(int64_t i, const Any& v) override {
    Cell<T> value = Wrap(Take(v));
    detail::CheckIndex(v_, i);
    v_[static_cast<size_t>(i)] = std::move(value);
  }
  void SetConcrete(int64_t i, const Any& v) override { Set(i, v); }
  FieldType Type() const override { return ElementKind<T>::plain; }

  // Unchecked access for the encoders.
  const T& Get(int64_t i) const {
    if constexpr (std::is_same_v<T, bool>)
      return v_[static_cast<size_t>(i)].v;
    else
      return v_[static_cast<size_t>(i)];
  }

 private:
  T& Ref(int64_t i) {
    if constexpr (std::is_same_v<T, bool>)
      return v_[static_cast<size_t>(i)].v;
    else
      return v_[static_cast<size_t>(i)];
  }
  static Cell<T> Wrap(T x) {
    if constexpr (std::is_same_v<T, bool>)
      return BoolCell{x};
    else
      return x;
  }
  static T Take(const Any& v) {
    // The pointer form of any_cast gives null on a mismatch instead of throwing. An empty Any also
    // ends up here as a mismatch, shown as "<nil>".
    if (const T* p = std::any_cast<T>(&v)) return *p;
    ThrowTypeMismatch(v, typeid(T));
  }
};

// Column whose slots are shared pointers, null meaning absent. At and Append copy the pointer, not
// the element, so a change made through it shows in the column; CopyAt allocates a separate
// element.
template <typename T>
class NullableVector final : public SlotVector<std::shared_ptr<T>> {
  using SlotVector<std::shared_ptr<T>>::v_;

 public:
  using Ref = std::shared_ptr<T>;
  explicit NullableVector(int64_t n = 0) : SlotVector<Ref>(n) {}
  // Takes over the list of pointers; the elements stay shared with whoever else holds them.
  explicit NullableVector(std::vector<Ref> refs) { v_ = std::move(refs); }

  void Append(const Any& v) override { v_.push_back(TakeRef(v)); }
  Any At(int64_t i) const override {
    detail::CheckIndex(v_, i);
    return v_[static_cast<size_t>(i)];
  }
  std::pair<Any, bool> ConcreteAt(int64_t i) const override {
    detail::CheckIndex(v_, i);
    const Ref& r = v_[static_cast<size_t>(i)];
    if (!r) return {T{}, false};
    return {*r, true};
  }
  Any CopyAt(int64_t i) const override {
    detail::CheckIndex(v_, i);
    const Ref& r = v_[static_cast<size_t>(i)];
    return r ? std::make_shared<T>(*r) : Ref();
  }
  void Insert(int64_t i, const Any& v) override {
    this->CheckInsert(i);
    this->Place(i, TakeRef(v));
  }
  // Points at the slot's shared pointer, so the caller can swap the element or make it absent.
  Any PointerAt(int64_t i) override {
    detail::CheckIndex(v_, i);
    return &v_[static_cast<size_t>(i)];
  }
  void Set(int64_t i, const Any& v) override {
    Ref r = TakeRef(v);
    detail::CheckIndex(v_, i);
    v_[static_cast<size_t>(i)] = std::move(r);
  }
  // Takes a plain T and cannot store an absent element. It allocates a new element instead of
  // writing into the old one, so holders of the old pointer keep the old value.
  void SetConcrete(int64_t i, const Any& v) override {
    const T* p = std::any_cast<T>(&v);
    if (!p) ThrowTypeMismatch(v, typeid(T));
    detail::CheckIndex(v_, i);
    v_[static_cast<size_t>(i)] = std::make_shared<T>(*p);
  }
  FieldType Type() const override { return static_cast<FieldType>(ElementKind<T>::plain + 1); }

  const std::vector<Ref>& Data() const { return v_; }

 private:
  // An empty Any and a typed null pointer both store an absent element. A bare T is refused here;
  // it goes in through SetConcrete.
  static Ref TakeRef(const Any& v) {
    if (!v.has_value()) return nullptr;
    if (const Ref* p = std::any_cast<Ref>(&v)) return *p;
    ThrowTypeMismatch(v, typeid(Ref));
  }
};

// A vector of n zero (plain) or absent (nullable) elements; Misuse
// "unsupported FieldType" outside 1..30.
std::unique_ptr<Vector> NewVector(FieldType t, int64_t n);
// The field type of a vector; FieldTypeUnknown for none.
FieldType VectorFieldType(const Vector* v);

}  // namespace data
