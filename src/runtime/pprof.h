// A gzip pprof profile written while it is built: value types, samples with
// symbolized locations, and the process's executable mappings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace backend::pprof {

struct Frame {
  uintptr_t pc = 0;
  std::string name;       // display name
  std::string full_name;  // full symbol name
  std::string file;
  int64_t line = 0;
  int64_t start_line = 0;
  uintptr_t entry = 0;
  bool inlined = false;  // an inlined call, not the function's own body
};

// Expands one return address into its frames, innermost first.
class Symbolizer {
 public:
  virtual ~Symbolizer() = default;
  virtual std::vector<Frame> Frames(uintptr_t pc) = 0;
};

// The process's code as mapped now: demangled names from dladdr and the symbol
// table; file, line and inlined calls from DWARF when libdw is there.
std::shared_ptr<Symbolizer> ProcessSymbolizer();
// A demangled name without its template arguments.
std::string DisplayName(std::string_view full_name);

struct MemMap {
  uint64_t start = 0, end = 0, offset = 0;
  std::string file, build_id;
  int funcs = 0;  // 1: symbolization tried, 2: failed
  bool fake = false;
};

void ParseProcSelfMaps(std::string_view text, const std::function<void(uint64_t lo, uint64_t hi, uint64_t offset,
                                                                       std::string_view file)>& fn);
core::Result<std::string> ELFBuildID(const std::string& path);
std::vector<MemMap> ReadMapping();

// The protobuf wire encoding with in-place length prefixes.
class ProtoWriter {
 public:
  void Varint(uint64_t v);
  void Key(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | wire); }
  void Uint64(int field, uint64_t v) {
    Key(field, 0);
    Varint(v);
  }
  void Uint64Opt(int field, uint64_t v) {
    if (v) Uint64(field, v);
  }
  void Int64(int field, int64_t v) { Uint64(field, static_cast<uint64_t>(v)); }
  void Int64Opt(int field, int64_t v) {
    if (v) Int64(field, v);
  }
  void Bool(int field, bool v) { Uint64Opt(field, v ? 1 : 0); }
  void String(int field, std::string_view s);
  // Packed when there are three or more values.
  void Uint64s(int field, const std::vector<uint64_t>& v);
  void Int64s(int field, const std::vector<int64_t>& v);
  size_t StartMessage();
  void EndMessage(int field, size_t start);

  std::string data;
  int nest = 0;
};

struct Options {
  bool generics_frames = true;
  bool lazy_mapping = true;
};

class Builder {
 public:
  // Streams gzip (level 1) to out.
  Builder(std::function<void(std::string_view)> out, Options opt, std::vector<MemMap>* mem,
          std::shared_ptr<Symbolizer> sym);
  ~Builder();

  int64_t StringIndex(std::string_view s);
  void ValueType(int field, std::string_view type, std::string_view unit);
  ProtoWriter& pb() { return pb_; }
  struct Label {
    std::string key, str;
    int64_t num = 0;
  };
  void Sample(const std::vector<int64_t>& values, const std::vector<uint64_t>& locs, const std::vector<Label>& labels);
  std::vector<uint64_t> AppendLocsForStack(std::vector<uint64_t> locs, const std::vector<uintptr_t>& stack);
  void Build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ProtoWriter& pb_;
};

}  // namespace backend::pprof
