/*
 * Turns a data frame into the bytes of an Arrow IPC file. FrameToArrowTable first makes field
 * descriptions and column buffers in matching order; MarshalArrow then writes the magic, a schema
 * message, at most one record batch, an end marker and a footer that repeats the schema and
 * locates the batch. Flatbuffer parts are built as a tree of Nodes, which Builder serialises
 * parent first, filling in offsets once a child's position is known. Messages and column buffers
 * start on 8-byte boundaries, and numbers are copied in the machine's own byte order, so a
 * little-endian host is assumed.
 */
#include "data/arrow.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "data/encode.h"

namespace data {
namespace {

// ---- a small flatbuffer writer: nodes are laid out parent first, children after.

struct Node;
using NodeRef = std::shared_ptr<Node>;

struct Slot {
  // Position in the vtable; skipped ids are written as 0, meaning absent.
  int id;
  int size;        // scalar width; 0 for an offset to child
  uint64_t bits;   // scalar value
  NodeRef child;
};

struct Node {
  enum Kind { kTable, kString, kOffsets, kStructs } kind = kTable;
  std::vector<Slot> slots;   // table
  std::string bytes;         // string or struct data
  std::vector<NodeRef> elems;  // offset vector
  uint32_t count = 0;          // struct vector
};

NodeRef Table() { return std::make_shared<Node>(); }
NodeRef Str(std::string s) {
  auto n = std::make_shared<Node>();
  n->kind = Node::kString;
  n->bytes = std::move(s);
  return n;
}
NodeRef Offsets(std::vector<NodeRef> e) {
  auto n = std::make_shared<Node>();
  n->kind = Node::kOffsets;
  n->elems = std::move(e);
  return n;
}
NodeRef Structs(std::string bytes, uint32_t count) {
  auto n = std::make_shared<Node>();
  n->kind = Node::kStructs;
  n->bytes = std::move(bytes);
  n->count = count;
  return n;
}
// Write keeps the low `size` bytes of bits; size must be 1, 2, 4 or 8, as 0 marks a child.
NodeRef& Add(NodeRef& t, int id, int size, uint64_t bits) {
  t->slots.push_back({id, size, bits, nullptr});
  return t;
}
NodeRef& AddChild(NodeRef& t, int id, NodeRef child) {
  t->slots.push_back({id, 0, 0, std::move(child)});
  return t;
}

class Builder {
 public:
  // Reserves four bytes for the root's offset, filled in after the tree is written. Alignment is
  // reckoned from the buffer's start, so the result must itself be placed on an 8-byte boundary.
  std::string Finish(const NodeRef& root) {
    buf_.assign(4, '\0');
    size_t pos = Write(root);
    Put(0, static_cast<uint32_t>(pos));
    Align(8);
    return std::move(buf_);
  }

 private:
  template <typename T>
  void Put(size_t at, T v) {
    std::memcpy(buf_.data() + at, &v, sizeof v);
  }
  template <typename T>
  void Append(T v) {
    size_t at = buf_.size();
    buf_.resize(at + sizeof v);
    Put(at, v);
  }
  void Align(size_t a) {
    while (buf_.size() % a) buf_.push_back('\0');
  }
  // Offsets are unsigned and count from the offset field itself, so the target must lie after it.
  void Patch(size_t at, size_t target) { Put(at, static_cast<uint32_t>(target - at)); }

  size_t Write(const NodeRef& n) {
    switch (n->kind) {
      case Node::kString: {
        // The length leaves out the closing NUL: "abc" at 8 puts 3 in bytes 8-11, the text in
        // 12-14 and the NUL at 15.
        Align(4);
        size_t pos = buf_.size();
        Append(static_cast<uint32_t>(n->bytes.size()));
        buf_ += n->bytes;
        buf_.push_back('\0');
        return pos;
      }
      // Pads so that the structs, not their count, start on an 8-byte boundary: from size 10 it
      // pads to 12, the count fills 12-15 and the data starts at 16.
      case Node::kStructs: {
        while ((buf_.size() + 4) % 8) buf_.push_back('\0');
        size_t pos = buf_.size();
        Append(n->count);
        buf_ += n->bytes;
        return pos;
      }
      case Node::kOffsets: {
        Align(4);
        size_t pos = buf_.size();
        Append(static_cast<uint32_t>(n->elems.size()));
        buf_.resize(buf_.size() + 4 * n->elems.size());
        // Positions are indexes, not pointers, because writing a child can reallocate the buffer.
        for (size_t i = 0; i < n->elems.size(); ++i) Patch(pos + 4 + 4 * i, Write(n->elems[i]));
        return pos;
      }
      case Node::kTable: break;
    }
    // Table: vtable, then the table (8-aligned) with its fields widest first.
    int nslots = 0;
    for (auto& s : n->slots) nslots = std::max(nslots, s.id + 1);
    std::vector<const Slot*> order;
    for (auto& s : n->slots) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) {
      return (a->size ? a->size : 4) > (b->size ? b->size : 4);
    });
    std::vector<uint16_t> field_off(static_cast<size_t>(nslots), 0);
    // The first 4 bytes hold the distance to the vtable. For Message's widths 8, 4, 2 and 1 the
    // fields land at 8, 16, 20 and 22, and the end at 23 rounds up to a size of 24.
    size_t off = 4;
    for (auto* s : order) {
      size_t w = s->size ? static_cast<size_t>(s->size) : 4;
      off = (off + w - 1) / w * w;
      field_off[static_cast<size_t>(s->id)] = static_cast<uint16_t>(off);
      off += w;
    }
    size_t table_size = (off + 3) / 4 * 4;
    Align(2);
    size_t vpos = buf_.size();
    // The vtable starts with its own size and the table's, then one 16-bit offset per id: four ids
    // give 4 + 2 * 4 = 12 bytes.
    Append(static_cast<uint16_t>(4 + 2 * nslots));
    Append(static_cast<uint16_t>(table_size));
    for (auto o : field_off) Append(o);
    Align(8);
    size_t tpos = buf_.size();
    buf_.resize(tpos + table_size, '\0');
    // Signed distance back: a reader subtracts it from the table's position to find the vtable.
    Put(tpos, static_cast<int32_t>(tpos - vpos));
    for (auto& s : n->slots) {
      size_t at = tpos + field_off[static_cast<size_t>(s.id)];
      switch (s.size) {
        case 1: Put(at, static_cast<uint8_t>(s.bits)); break;
        case 2: Put(at, static_cast<uint16_t>(s.bits)); break;
        case 4: Put(at, static_cast<uint32_t>(s.bits)); break;
        case 8: Put(at, s.bits); break;
        default: break;
      }
    }
    // Children come after the whole table is in place, which keeps their offsets pointing forward.
    // A Node reachable twice is written twice.
    for (auto& s : n->slots)
      if (!s.size) Patch(tpos + field_off[static_cast<size_t>(s.id)], Write(s.child));
    return tpos;
  }

  std::string buf_;
};

// ---- Arrow metadata tables.

constexpr uint16_t kMetadataV5 = 4;

NodeRef KeyValueList(const KeyValues& kv) {
  std::vector<NodeRef> out;
  for (auto& [k, v] : kv) {
    auto t = Table();
    AddChild(t, 0, Str(k));
    AddChild(t, 1, Str(v));
    out.push_back(t);
  }
  return Offsets(std::move(out));
}

// The layout depends on the type tag, which SchemaTable stores beside it. Types without parameters
// still get an empty table, so the tag has a value to go with it.
NodeRef TypeTable(const ArrowField& f) {
  auto t = Table();
  switch (f.type) {
    case 2:
      Add(t, 0, 4, static_cast<uint32_t>(f.bit_width));
      Add(t, 1, 1, f.is_signed ? 1 : 0);
      break;
    case 3: Add(t, 0, 2, f.bit_width == 32 ? 1 : 2); break;
    case 10: Add(t, 0, 2, 3); break;  // nanosecond, no zone
    default: break;
  }
  return t;
}

NodeRef SchemaTable(const ArrowTable& table) {
  std::vector<NodeRef> fields;
  for (auto& f : table.fields) {
    auto t = Table();
    AddChild(t, 0, Str(f.name));
    Add(t, 1, 1, f.nullable ? 1 : 0);
    Add(t, 2, 1, f.type);
    AddChild(t, 3, TypeTable(f));
    AddChild(t, 5, Offsets({}));
    AddChild(t, 6, KeyValueList(f.metadata));
    fields.push_back(t);
  }
  auto s = Table();
  Add(s, 0, 2, 0);  // little-endian
  AddChild(s, 1, Offsets(std::move(fields)));
  AddChild(s, 2, KeyValueList(table.metadata));
  return s;
}

// body_length must equal the padded size of the body that the caller appends right after the
// message.
std::string Message(uint8_t header_type, NodeRef header, int64_t body_length) {
  auto m = Table();
  Add(m, 0, 2, kMetadataV5);
  Add(m, 1, 1, header_type);
  AddChild(m, 2, std::move(header));
  Add(m, 3, 8, static_cast<uint64_t>(body_length));
  return Builder().Finish(m);
}

template <typename T>
void AppendLE(std::string& s, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  s.append(b, sizeof v);
}

void Pad8(std::string& s) {
  while (s.size() % 8) s.push_back('\0');
}

// Appends an encapsulated message; returns its metadata length (prefix and padding included).
int32_t WriteMessage(std::string& out, const std::string& fb) {
  std::string meta = fb;
  while ((meta.size() + 8) % 8) meta.push_back('\0');
  AppendLE(out, static_cast<uint32_t>(0xFFFFFFFF));
  // The stored length leaves out the 8 prefix bytes, while the return value counts them: 200 bytes
  // of metadata store 200 and return 208.
  AppendLE(out, static_cast<int32_t>(meta.size()));
  out += meta;
  return static_cast<int32_t>(meta.size() + 8);
}

// ---- columns.

struct Bits {
  std::string bytes;
  // Lowest bit first: i = 10 sets bit 2 of byte 1. bytes must already be long enough.
  void Set(int64_t i) { bytes[static_cast<size_t>(i / 8)] |= static_cast<char>(1 << (i % 8)); }
};

template <typename T>
auto RawValue(const T& v) {
  if constexpr (std::is_same_v<T, EnumItemIndex>)
    return v.v;
  else if constexpr (std::is_same_v<T, Time>)
    return v.UnixNanos();
  else
    return v;
}

// T must be the field's element type without nullability, as one of the two casts has to match for
// `at` to work. Buffer order matters: validity first, then offsets if the type has them, then
// values.
template <typename T>
core::Result<ArrowColumn> BuildColumn(const Field& field) {
  ArrowColumn c;
  const PlainVector<T>* plain = dynamic_cast<const PlainVector<T>*>(field.vector.get());
  const NullableVector<T>* nullable = dynamic_cast<const NullableVector<T>*>(field.vector.get());
  int64_t n = field.Len();
  c.length = n;
  Bits valid{std::string(static_cast<size_t>((n + 7) / 8), '\0')};
  auto at = [&](int64_t i) -> const T* {
    if (plain) return &plain->Get(i);
    return nullable->Data()[static_cast<size_t>(i)].get();
  };
  for (int64_t i = 0; i < n; ++i) {
    if (at(i))
      valid.Set(i);
    else
      ++c.null_count;
  }
  // Without nulls the bitmap is left empty, but its place is kept because readers find buffers by
  // position.
  c.buffers.push_back(c.null_count ? valid.bytes : std::string());
  if constexpr (std::is_same_v<T, bool>) {
    Bits bits{std::string(static_cast<size_t>((n + 7) / 8), '\0')};
    for (int64_t i = 0; i < n; ++i)
      if (const T* v = at(i); v && *v) bits.Set(i);
    c.buffers.push_back(std::move(bits.bytes));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON>) {
    std::string offsets, values;
    // n rows need n + 1 offsets. "ab", null, "c" gives 0, 2, 2, 3: a null has zero length and
    // differs from an empty text in the validity bit alone.
    AppendLE(offsets, int32_t{0});
    for (int64_t i = 0; i < n; ++i) {
      if (const T* v = at(i)) {
        if constexpr (std::is_same_v<T, RawJSON>)
          values += v->view();
        else
          values += *v;
      }
      // Checked before the cast below, since offsets are signed 32-bit.
      if (values.size() > 2147483647ULL)
        return core::Fail(core::Error(fmt::format("field {}: values exceed 2147483647 bytes", core::Quote(field.Name))));
      AppendLE(offsets, static_cast<int32_t>(values.size()));
    }
    c.buffers.push_back(std::move(offsets));
    c.buffers.push_back(std::move(values));
  } else {
    std::string values;
    using Raw = decltype(RawValue(std::declval<T>()));
    values.reserve(static_cast<size_t>(n) * sizeof(Raw));
    for (int64_t i = 0; i < n; ++i) {
      const T* v = at(i);
      // Null rows still take a zero of full width, so row i stays at i * sizeof(Raw).
      AppendLE(values, v ? RawValue(*v) : Raw{});
    }
    c.buffers.push_back(std::move(values));
  }
  return c;
}

// Must agree with the buffers BuildColumn makes for the same type: enums go out as 16-bit unsigned
// numbers, and JSON is laid out like strings under another type number.
ArrowField FieldType2Arrow(FieldType t) {
  ArrowField f;
  f.nullable = Nullable(t);
  switch (NonNullableType(t)) {
    case FieldTypeInt8: f.type = 2, f.bit_width = 8, f.is_signed = true; break;
    case FieldTypeInt16: f.type = 2, f.bit_width = 16, f.is_signed = true; break;
    case FieldTypeInt32: f.type = 2, f.bit_width = 32, f.is_signed = true; break;
    case FieldTypeInt64: f.type = 2, f.bit_width = 64, f.is_signed = true; break;
    case FieldTypeUint8: f.type = 2, f.bit_width = 8; break;
    case FieldTypeUint16: case FieldTypeEnum: f.type = 2, f.bit_width = 16; break;
    case FieldTypeUint32: f.type = 2, f.bit_width = 32; break;
    case FieldTypeUint64: f.type = 2, f.bit_width = 64; break;
    case FieldTypeFloat32: f.type = 3, f.bit_width = 32; break;
    case FieldTypeFloat64: f.type = 3, f.bit_width = 64; break;
    case FieldTypeString: f.type = 5; break;
    case FieldTypeBool: f.type = 6; break;
    case FieldTypeTime: f.type = 10; break;
    case FieldTypeJSON: f.type = 4; break;
    default: break;
  }
  return f;
}

// The map's key order makes the metadata order the same on repeated runs.
KeyValues Sorted(std::map<std::string, std::string> m) { return KeyValues(m.begin(), m.end()); }

}  // namespace

core::Result<ArrowTable> FrameToArrowTable(const Frame& f) {
  auto rows = f.RowLen();
  if (!rows) return core::Fail(rows.error());
  ArrowTable table;
  table.rows = *rows;
  for (auto& fl : f.Fields) {
    FieldType t = fl->Type();
    if (t < 1 || t > 30) return core::Fail(core::Error("unsupported type for conversion to arrow: data.Vector"));
    ArrowField af = FieldType2Arrow(t);
    af.name = fl->Name;
    std::map<std::string, std::string> md{{"tstype", std::string(TypeScriptTypeString(t))}};
    if (fl->Labels) md["labels"] = LabelsValueJSON(*fl->Labels);
    if (fl->Config) {
      std::string c;
      if (auto st = AppendFieldConfigJSON(c, *fl->Config); !st) return core::Fail(st.error());
      md["config"] = std::move(c);
    }
    af.metadata = Sorted(std::move(md));
    table.fields.push_back(std::move(af));
  }
  std::map<std::string, std::string> md{{"name", f.Name}, {"refId", f.RefID}};
  if (f.Meta) {
    std::string m;
    if (auto st = AppendFrameMetaJSON(m, *f.Meta); !st) return core::Fail(st.error());
    md["meta"] = std::move(m);
  }
  table.metadata = Sorted(std::move(md));
  for (auto& fl : f.Fields) {
    // Starts as an error, so a type with no case below fails instead of yielding an empty column.
    core::Result<ArrowColumn> col = core::Fail(core::Error("unsupported field vector type for conversion to arrow: data.Vector"));
    // The nullable and plain forms of a type share one case, since BuildColumn tells them apart
    // itself.
    switch (NonNullableType(fl->Type())) {
#define DATA_BUILD(T, Name) \
  case FieldType##Name: col = BuildColumn<T>(*fl); break;
      DATA_ELEMENT_TYPES(DATA_BUILD)
#undef DATA_BUILD
      default: break;
    }
    if (!col) return core::Fail(col.error());
    table.columns.push_back(std::move(*col));
  }
  return table;
}

core::Result<std::string> MarshalArrow(const Frame& f) {
  auto table = FrameToArrowTable(f);
  if (!table) return core::Fail(table.error());
  std::string out = "ARROW1";
  out.append(2, '\0');
  WriteMessage(out, Message(1, SchemaTable(*table), 0));
  struct Block {
    int64_t offset;
    int32_t meta;
    int64_t body;
  };
  std::vector<Block> batches;
  // A frame without rows gets a schema and no batch.
  if (table->rows > 0) {
    std::string body, nodes, buffers;
    for (auto& c : table->columns) {
      AppendLE(nodes, c.length);
      AppendLE(nodes, c.null_count);
      for (auto& b : c.buffers) {
        // The offset is taken before the append and the length without padding: buffers of 1 and
        // 12 bytes get offsets 0 and 8 and a 24-byte body.
        AppendLE(buffers, static_cast<int64_t>(body.size()));
        AppendLE(buffers, static_cast<int64_t>(b.size()));
        body += b;
        Pad8(body);
      }
    }
    auto rb = Table();
    Add(rb, 0, 8, static_cast<uint64_t>(table->rows));
    AddChild(rb, 1, Structs(std::move(nodes), static_cast<uint32_t>(table->columns.size())));
    // Counted before buffers is moved from; an entry is two 8-byte numbers.
    uint32_t nbuf = static_cast<uint32_t>(buffers.size() / 16);
    AddChild(rb, 2, Structs(std::move(buffers), nbuf));
    int64_t offset = static_cast<int64_t>(out.size());
    int32_t meta = WriteMessage(out, Message(3, rb, static_cast<int64_t>(body.size())));
    out += body;
    batches.push_back({offset, meta, static_cast<int64_t>(body.size())});
  }
  // A prefix with zero length marks the end of the stream of messages.
  AppendLE(out, static_cast<uint32_t>(0xFFFFFFFF));
  AppendLE(out, int32_t{0});
  std::string blocks;
  for (auto& b : batches) {
    AppendLE(blocks, b.offset);
    AppendLE(blocks, b.meta);
    // Fills the gap after the 4-byte meta so that body sits on an 8-byte boundary; a block is 24
    // bytes.
    AppendLE(blocks, int32_t{0});
    AppendLE(blocks, b.body);
  }
  auto footer = Table();
  Add(footer, 0, 2, kMetadataV5);
  AddChild(footer, 1, SchemaTable(*table));
  AddChild(footer, 2, Structs("", 0));
  AddChild(footer, 3, Structs(std::move(blocks), static_cast<uint32_t>(batches.size())));
  std::string fb = Builder().Finish(footer);
  out += fb;
  // A reader starts from the end: magic, then footer size, then back to the footer.
  AppendLE(out, static_cast<int32_t>(fb.size()));
  out += "ARROW1";
  return out;
}

// One separate file per frame, in input order; a null frame or a failure drops the whole result.
core::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (auto& f : frames) {
    if (!f) return core::Fail(core::Error("frame can not be nil"));
    auto b = MarshalArrow(*f);
    if (!b) return core::Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace data
