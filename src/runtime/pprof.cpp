/*
 * Builds a pprof profile as protobuf and streams it through zlib as gzip while it grows. Callers
 * declare value types, turn stacks into location ids with AppendLocsForStack, pass those ids to
 * Sample and finish with Build. Strings, functions and locations are interned in shared tables on
 * the way. Build has to come last, because it writes the mappings and the string table that
 * earlier messages refer to by number. The first half supplies those mappings, by parsing the
 * process's maps and reading GNU build IDs from the mapped ELF files.
 */
#include "runtime/pprof.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace backend::pprof {
namespace {

// Profile field numbers.
enum : int {
  kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6, kTimeNanos = 9,
};

// Picks source bytes so that the least significant one comes first: bytes 01 02 give 0x0201 when
// little is set and 0x0102 otherwise. n must be at most 8.
uint64_t ReadUint(const unsigned char* p, int n, bool little) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[little ? i : n - 1 - i]) << (8 * i);
  return v;
}

}  // namespace

// Reports executable mappings that have a name; a line that does not parse is skipped. The file
// view points into text, so fn has to copy what it keeps.
void ParseProcSelfMaps(std::string_view text, const std::function<void(uint64_t, uint64_t, uint64_t,
                                                                       std::string_view)>& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Cuts one field off line and eats the padding after it, so after five fields line holds the
    // bare path.
    auto next = [&]() {
      size_t sp = line.find(' ');
      std::string_view f = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
      while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
      return f;
    };
    auto hex = [](std::string_view s, uint64_t& v) {
      // More than 16 digits would overflow 64 bits.
      if (s.empty() || s.size() > 16) return false;
      v = 0;
      for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
      }
      return true;
    };
    std::string_view range = next();
    size_t dash = range.find('-');
    uint64_t lo, hi, off;
    if (dash == std::string_view::npos || !hex(range.substr(0, dash), lo) || !hex(range.substr(dash + 1), hi)) continue;
    std::string_view perm = next();
    if (perm.size() < 4 || perm[2] != 'x') continue;
    if (!hex(next(), off)) continue;
    next();  // device
    std::string_view inode = next();
    // Anonymous memory has no path, which leaves the line empty here.
    if (line.empty()) continue;
    std::string_view file = line;
    if (file.ends_with(" (deleted)")) file.remove_suffix(10);
    if (inode == "0" && file.empty()) continue;
    fn(lo, hi, off, file);
  }
}

// Walks the section headers and, inside note sections, the notes, and returns the ID as lowercase
// hex. Class and byte order are settled first because field offsets and widths depend on them.
core::Result<std::string> ELFBuildID(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path, std::strerror(errno));
  unsigned char h[64];
  // All 64 bytes are demanded of 32-bit files too, so anything shorter fails here.
  if (!in.read(reinterpret_cast<char*>(h), 64)) return core::Failf("read {}: short file", path);
  if (std::memcmp(h, "\x7f" "ELF", 4) != 0) return core::Failf("malformed ELF binary");
  bool little;
  if (h[5] == 1) little = true;
  else if (h[5] == 2) little = false;
  else return core::Failf("malformed ELF binary");
  uint64_t shoff, shentsize, shnum;
  bool is64;
  if (h[4] == 1) {
    is64 = false;
    shoff = ReadUint(h + 32, 4, little), shentsize = ReadUint(h + 46, 2, little), shnum = ReadUint(h + 48, 2, little);
    // Insisting on the exact entry size also ensures that a header fits the 64-byte buffer in the
    // loop below.
    if (shentsize != 40) return core::Failf("malformed ELF binary");
  } else if (h[4] == 2) {
    is64 = true;
    shoff = ReadUint(h + 40, 8, little), shentsize = ReadUint(h + 58, 2, little), shnum = ReadUint(h + 60, 2, little);
    if (shentsize != 64) return core::Failf("malformed ELF binary");
  } else {
    return core::Failf("malformed ELF binary");
  }
  for (uint64_t i = 0; i < shnum; ++i) {
    unsigned char sh[64];
    in.seekg(static_cast<std::streamoff>(shoff + i * shentsize));
    if (!in.read(reinterpret_cast<char*>(sh), static_cast<std::streamsize>(shentsize)))
      return core::Failf("read {}: short section header", path);
    if (ReadUint(sh + 4, 4, little) != 7) continue;  // SHT_NOTE
    uint64_t off = is64 ? ReadUint(sh + 24, 8, little) : ReadUint(sh + 16, 4, little);
    uint64_t size = is64 ? ReadUint(sh + 32, 8, little) : ReadUint(sh + 20, 4, little);
    uint64_t pos = 0;
    // A note is a 12-byte header, then name and descriptor, each padded to 4 bytes. With namesz 4
    // and descsz 20 the next one starts 12 + 4 + 20 = 36 bytes on.
    while (pos + 12 <= size) {
      unsigned char nh[12];
      in.seekg(static_cast<std::streamoff>(off + pos));
      if (!in.read(reinterpret_cast<char*>(nh), 12)) return core::Failf("read {}: short note", path);
      uint64_t namesz = ReadUint(nh, 4, little), descsz = ReadUint(nh + 4, 4, little), type = ReadUint(nh + 8, 4, little);
      uint64_t name_pad = (namesz + 3) & ~uint64_t{3}, desc_pad = (descsz + 3) & ~uint64_t{3};
      std::string name(name_pad, '\0');
      if (name_pad && !in.read(name.data(), static_cast<std::streamsize>(name_pad))) return core::Failf("read {}: short note", path);
      if (namesz == 4 && type == 3 && std::memcmp(name.data(), "GNU\0", 4) == 0) {
        if (descsz > 256) return core::Failf("malformed ELF binary");
        std::string desc(descsz, '\0');
        if (!in.read(desc.data(), static_cast<std::streamsize>(descsz))) return core::Failf("read {}: short note", path);
        std::string hexid;
        for (unsigned char c : desc) hexid += fmt::format("{:02x}", c);
        return hexid;
      }
      pos += 12 + name_pad + desc_pad;
    }
  }
  return core::Failf("no NT_GNU_BUILD_ID found in ELF binary");
}

std::vector<MemMap> ReadMapping() {
  std::ifstream in("/proc/self/maps");
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  std::vector<MemMap> out;
  ParseProcSelfMaps(ss.str(), [&](uint64_t lo, uint64_t hi, uint64_t off, std::string_view file) {
    MemMap m{lo, hi, off, std::string(file), "", 0, false};
    // A name that cannot be read as an ELF file, such as [vdso], just leaves build_id empty.
    if (auto id = ELFBuildID(m.file)) m.build_id = *id;
    out.push_back(std::move(m));
  });
  // Without mappings a placeholder is returned, which EmitLocation accepts for any address.
  if (out.empty()) {
    MemMap fake;
    fake.fake = true;
    out.push_back(std::move(fake));
  }
  return out;
}

// ---- protobuf

void ProtoWriter::Varint(uint64_t v) {
  // The low seven bits go first, and a set high bit says that more follow: 300 becomes AC 02.
  while (v >= 0x80) {
    data += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  data += static_cast<char>(v);
}

void ProtoWriter::String(int field, std::string_view s) {
  Key(field, 2);
  Varint(s.size());
  data += s;
}

void ProtoWriter::Uint64s(int field, const std::vector<uint64_t>& v) {
  // Packing adds a length, so one or two values go out as separate fields. Zeros are written too,
  // which keeps positions intact.
  if (v.size() < 3) {
    for (uint64_t x : v) Uint64(field, x);
    return;
  }
  size_t start = StartMessage();
  for (uint64_t x : v) Varint(x);
  EndMessage(field, start);
}

void ProtoWriter::Int64s(int field, const std::vector<int64_t>& v) {
  // Negative values wrap to their 64-bit two's complement form.
  std::vector<uint64_t> u(v.begin(), v.end());
  Uint64s(field, u);
}

// Returns the offset where the body begins. Messages may nest but must be closed innermost first.
size_t ProtoWriter::StartMessage() {
  ++nest;
  return data.size();
}

void ProtoWriter::EndMessage(int field, size_t start) {
  size_t n = data.size() - start;
  // The length is known only now, so the body is lifted out, key and length take its place, and
  // the body is appended again.
  std::string body = data.substr(start);
  data.resize(start);
  Key(field, 2);
  Varint(n);
  data += body;
  --nest;
}

// ---- builder

struct Builder::Impl {
  std::function<void(std::string_view)> out;
  z_stream z{};
  bool z_ok = false;
  ProtoWriter pb;
  // Index 0 is the empty string, so fields that hold a zero index can be omitted.
  std::vector<std::string> strings{""};
  std::unordered_map<std::string, int64_t> string_map{{"", 0}};
  // An emitted location, kept under its first pc. first_frames covers that pc alone, so it can be
  // offered to another deck without symbolizing it again.
  struct LocInfo {
    uint64_t id;
    std::vector<uintptr_t> pcs;
    std::vector<Frame> first_frames;
    int first_result;
  };
  std::unordered_map<uintptr_t, LocInfo> locs;
  std::unordered_map<std::string, uint64_t> funcs;
  std::vector<MemMap>* mem;
  std::shared_ptr<Symbolizer> sym;
  Options opt;
  uint64_t start_ns = 0;
  // The location being gathered: consecutive pcs that inlining has made part of one function.
  struct Deck {
    std::vector<uintptr_t> pcs;
    std::vector<Frame> frames;
    int result = 0;
    size_t first_frames = 0;
    int first_result = 0;
    void Reset() { *this = Deck{}; }
    bool TryAdd(uintptr_t pc, const std::vector<Frame>& fr, int res) {
      if (!frames.empty()) {
        const Frame& last = frames.back();
        // A further pc joins only if the last frame was inlined into the same function, known by
        // equal, non-zero entry addresses. An equal name is taken for recursion and refused.
        if (!last.inlined || !last.entry || !fr[0].entry || last.entry != fr[0].entry || last.name == fr[0].name)
          return false;
      }
      pcs.push_back(pc);
      frames.insert(frames.end(), fr.begin(), fr.end());
      result |= res;
      if (pcs.size() == 1) {
        first_frames = fr.size();
        first_result = res;
      }
      return true;
    }
  } deck;

  void Write(std::string_view bytes) {
    // If deflate could not be set up, the builder produces no output at all.
    if (!z_ok || bytes.empty()) return;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    Pump(Z_NO_FLUSH);
  }
  void Pump(int flush) {
    char buf[16384];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return;
      // A completely filled buffer means that deflate may hold more output, so the loop runs until
      // space is left over.
      out(std::string_view(buf, sizeof buf - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  void Flush() {
    // Data cannot leave while a message is open, since EndMessage still has to insert the length
    // at an offset into it.
    if (pb.nest == 0 && pb.data.size() > 4096) {
      Write(pb.data);
      pb.data.clear();
    }
  }
  int64_t Str(std::string_view s) {
    auto [it, added] = string_map.try_emplace(std::string(s), static_cast<int64_t>(strings.size()));
    if (added) strings.emplace_back(s);
    return it->second;
  }

  std::pair<std::vector<Frame>, int> AllFrames(uintptr_t pc) {
    std::vector<Frame> frames = sym->Frames(pc);
    if (frames.empty()) return {{}, 0};
    int result = 1;
    const Frame& f = frames[0];
    // 3 is the tried bit plus the failed bit. The check precedes the pc fallback below, so a
    // missing pc counts as a failure.
    if (!f.pc || f.name.empty() || f.file.empty() || !f.line) result = 3;
    // A return address points past the call; one byte back lies within it.
    if (!frames[0].pc) frames[0].pc = pc - 1;
    return {frames, result};
  }

  // Writes the deck as one Location with a line per frame and returns its id, or 0 for an empty
  // deck. Ids follow the size of locs, which works because AppendLocsForStack starts a deck only
  // with a pc that locs does not hold.
  uint64_t EmitLocation() {
    if (deck.pcs.empty()) return 0;
    uint64_t id = locs.size() + 1;
    locs[deck.pcs[0]] = LocInfo{id, deck.pcs,
                                std::vector<Frame>(deck.frames.begin(), deck.frames.begin() + deck.first_frames),
                                deck.first_result};
    struct NewFunc {
      uint64_t id;
      std::string name, file;
      int64_t start_line;
    };
    // Functions are top-level messages, so new ones wait until the location is closed.
    std::vector<NewFunc> new_funcs;
    size_t start = pb.StartMessage();
    pb.Uint64Opt(1, id);
    pb.Uint64Opt(3, deck.frames[0].pc);
    for (const Frame& f : deck.frames) {
      auto [it, added] = funcs.try_emplace(f.name, funcs.size() + 1);
      if (added)
        new_funcs.push_back({it->second, opt.generics_frames ? f.full_name : f.name, f.file, f.start_line});
      size_t line = pb.StartMessage();
      pb.Uint64Opt(1, it->second);
      pb.Int64Opt(2, f.line);
      pb.EndMessage(4, line);
    }
    for (size_t i = 0; i < mem->size(); ++i) {
      MemMap& m = (*mem)[i];
      if ((deck.pcs[0] >= m.start && deck.pcs[0] < m.end) || m.fake) {
        pb.Uint64Opt(2, i + 1);
        // Collects the result bits of the mapping's locations for Build.
        m.funcs |= deck.result;
        break;
      }
    }
    pb.EndMessage(kLocation, start);
    for (auto& nf : new_funcs) {
      size_t fs = pb.StartMessage();
      int64_t name = Str(nf.name);
      pb.Uint64Opt(1, nf.id);
      pb.Int64Opt(2, name);
      pb.Int64Opt(3, name);
      pb.Int64Opt(4, Str(nf.file));
      pb.Int64Opt(5, nf.start_line);
      pb.EndMessage(kFunction, fs);
    }
    Flush();
    deck.Reset();
    return id;
  }
};

// mem is borrowed and written to, so it must outlive the builder.
Builder::Builder(std::function<void(std::string_view)> out, Options opt, std::vector<MemMap>* mem,
                 std::shared_ptr<Symbolizer> sym)
    : impl_(std::make_unique<Impl>()), pb_(impl_->pb) {
  impl_->out = std::move(out);
  impl_->opt = opt;
  impl_->mem = mem;
  impl_->sym = std::move(sym);
  // Adding 16 to the window bits selects a gzip wrapper.
  impl_->z_ok = deflateInit2(&impl_->z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  impl_->start_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
}

Builder::~Builder() {
  if (impl_->z_ok) deflateEnd(&impl_->z);
}

int64_t Builder::StringIndex(std::string_view s) { return impl_->Str(s); }

void Builder::ValueType(int field, std::string_view type, std::string_view unit) {
  int64_t t = impl_->Str(type), u = impl_->Str(unit);
  size_t start = pb_.StartMessage();
  pb_.Int64(1, t);
  pb_.Int64(2, u);
  pb_.EndMessage(field, start);
}

void Builder::Sample(const std::vector<int64_t>& values, const std::vector<uint64_t>& locs,
                     const std::vector<Label>& labels) {
  std::vector<std::array<int64_t, 3>> idx;
  // An empty str gets index 0, which is then omitted: key bytes with num 512 yields just a key and
  // a number.
  for (auto& l : labels) idx.push_back({impl_->Str(l.key), l.str.empty() ? 0 : impl_->Str(l.str), l.num});
  size_t start = pb_.StartMessage();
  // Values match the sample types by position, so they must come in the order of the ValueType
  // calls.
  pb_.Int64s(2, values);
  pb_.Uint64s(1, locs);
  for (auto& l : idx) {
    size_t ls = pb_.StartMessage();
    pb_.Int64Opt(1, l[0]);
    pb_.Int64Opt(2, l[1]);
    pb_.Int64Opt(3, l[2]);
    pb_.EndMessage(3, ls);
  }
  pb_.EndMessage(kSample, start);
  impl_->Flush();
}

// Turns a stack into location ids, folding inlined calls together. In a fresh builder, take the
// stack X, X of a plain recursive function: the second X does not fit the deck, so the deck goes
// out as id 1, X is then found under that id, and the result is 1, 1.
std::vector<uint64_t> Builder::AppendLocsForStack(std::vector<uint64_t> locs, const std::vector<uintptr_t>& stack) {
  auto& b = *impl_;
  b.deck.Reset();
  for (size_t i = 0; i < stack.size();) {
    uintptr_t pc = stack[i];
    if (auto it = b.locs.find(pc); it != b.locs.end()) {
      // A known pc may still be an inlined part of the deck in progress, so that is tried first.
      if (!b.deck.pcs.empty() && b.deck.TryAdd(pc, it->second.first_frames, it->second.first_result)) {
        ++i;
        continue;
      }
      if (uint64_t id = b.EmitLocation()) locs.push_back(id);
      locs.push_back(it->second.id);
      // A cached location may cover several pcs: with A and B under one id, the stack A, B, C goes
      // on at C. The min stops i at the end of a shorter stack.
      i += std::min(it->second.pcs.size(), stack.size() - i);
      continue;
    }
    auto [frames, result] = b.AllFrames(pc);
    if (frames.empty()) {
      // The pc has no frames and is dropped; the deck goes out first, so nothing joins across the
      // gap.
      if (uint64_t id = b.EmitLocation()) locs.push_back(id);
      ++i;
      continue;
    }
    if (b.deck.TryAdd(pc, frames, result)) {
      ++i;
      continue;
    }
    if (uint64_t id = b.EmitLocation()) locs.push_back(id);
    // Emitting the deck may have registered this very pc, so it is looked up again.
    if (auto it = b.locs.find(pc); it != b.locs.end()) {
      locs.push_back(it->second.id);
      i += std::min(it->second.pcs.size(), stack.size() - i);
      continue;
    }
    b.deck.TryAdd(pc, frames, result);
    ++i;
  }
  if (uint64_t id = b.EmitLocation()) locs.push_back(id);
  return locs;
}

void Builder::Build() {
  auto& b = *impl_;
  b.pb.Uint64Opt(kTimeNanos, b.start_ns);
  for (size_t i = 0; i < b.mem->size(); ++i) {
    const MemMap& m = (*b.mem)[i];
    // These must be interned before the string table is written below.
    int64_t file = b.Str(m.file), id = b.Str(m.build_id);
    size_t start = b.pb.StartMessage();
    b.pb.Uint64Opt(1, i + 1);
    b.pb.Uint64Opt(2, m.start);
    b.pb.Uint64Opt(3, m.end);
    b.pb.Uint64Opt(4, m.offset);
    b.pb.Int64Opt(5, file);
    b.pb.Int64Opt(6, id);
    // True only if all locations seen in the mapping were symbolized: one failure leaves funcs at
    // 3, and an unused mapping stays at 0.
    b.pb.Bool(7, m.funcs == 1);
    b.pb.EndMessage(kMapping, start);
  }
  for (const std::string& s : b.strings) b.pb.String(kStringTable, s);
  b.Write(b.pb.data);
  b.pb.data.clear();
  if (b.z_ok) b.Pump(Z_FINISH);
}

}  // namespace backend::pprof
