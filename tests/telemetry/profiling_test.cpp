// The pprof writer and the delta profiles, judged by pprof-format.
#include <gtest/gtest.h>

#include <execinfo.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "peers/peers.h"
#include "core/sync.h"
#include "runtime/cpuprofile.h"
#include "runtime/pprof.h"
#include "runtime/profiling.h"
#include "telemetry/pprof_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace backend;
using json = nlohmann::json;

// Names from a table: address -> (display name, full name).
class TableSymbolizer : public pprof::Symbolizer {
 public:
  std::vector<pprof::Frame> Frames(uintptr_t pc) override {
    pprof::Frame f;
    f.pc = pc;
    f.name = "fn" + std::to_string(pc);
    f.full_name = f.name + "<int>";
    f.file = "src.cpp";
    f.line = static_cast<int64_t>(pc);
    return {f};
  }
};

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/profiling-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  json Decode(const std::string& body) {
    // A fresh number for each call, since one test decodes several profiles.
    fs::path file = tmp_ / ("p" + std::to_string(n_++) + ".pb.gz");
    std::ofstream(file, std::ios::binary) << body;
    return telemetry_test::DecodeProfile(file);
  }
  template <typename F>
  json Write(F&& write) {
    // The writer hands over its output in pieces through the callback; they are joined in order
    // before decoding.
    std::string body;
    write([&](std::string_view s) { body += s; });
    return Decode(body);
  }

  fs::path tmp_;
  int n_ = 0;
  // The range 0 to 1000 holds the small made-up addresses of the tests, so their locations fall
  // into this mapping.
  std::vector<pprof::MemMap> mem_{pprof::MemMap{.start = 0, .end = 1000, .file = "/bin/x", .build_id = "ab"}};
  std::shared_ptr<pprof::Symbolizer> sym_ = std::make_shared<TableSymbolizer>();
};

std::string fmt_hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// One row per sample in file order, with the columns in the order of the sample types. Heap rows
// are allocated objects, allocated bytes, objects in use, bytes in use; contention rows are count
// and delay.
std::vector<std::vector<int64_t>> Values(const json& p) {
  std::vector<std::vector<int64_t>> out;
  for (auto& s : p["samples"]) out.push_back(s["values"].get<std::vector<int64_t>>());
  return out;
}

TEST_F(Profiles, HeapDeltasAgainstTheLastAnswer) {
  profiling::DeltaMap m;
  // The fields are bytes allocated, bytes freed, objects allocated, objects freed and the stack.
  // In use are therefore 1000 - 500 = 500 bytes and 10 - 5 = 5 objects.
  profiling::HeapRecord live{1000, 500, 10, 5, {1, 2, 3}};
  // With nothing allocated or in use it must yield no sample, and its fn4 must not appear among
  // the functions.
  profiling::HeapRecord idle{0, 0, 0, 0, {4}};
  // m is captured by reference and carries the last reported totals from one call to the next, so
  // the order of the calls below matters.
  auto heap = [&](std::vector<profiling::HeapRecord> records, int64_t rate) {
    return Write([&](auto out) { profiling::WriteHeapProfile(out, records, rate, m, mem_, sym_); });
  };
  json first = heap({live, idle}, 1);
  if (first.contains("missing")) PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing");
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["period"], 1);
  EXPECT_EQ(Values(first), (std::vector<std::vector<int64_t>>{{10, 1000, 5, 500}}));
  EXPECT_EQ(first["samples"][0]["locations"], 3);
  EXPECT_EQ(first["functions"], json::parse(R"(["fn1<int>","fn2<int>","fn3<int>"])"));
  EXPECT_EQ(first["mappings"], json::parse(R"([{"file":"/bin/x","buildId":"ab"}])"));

  // Nothing allocated since: only the in-use values.
  EXPECT_EQ(Values(heap({live}, 1)), (std::vector<std::vector<int64_t>>{{0, 0, 5, 500}}));
  // Fewer allocated objects than reported before: no sample, counters kept.
  profiling::HeapRecord shrunk{900, 0, 9, 0, {1, 2, 3}};
  EXPECT_TRUE(Values(heap({shrunk}, 1)).empty());
  profiling::HeapRecord grown{1200, 500, 12, 5, {1, 2, 3}};
  // Deltas are still taken from the first answer: 12 - 10 = 2 objects and 1200 - 1000 = 200 bytes.
  // Had the shrunk record replaced the baseline, they would be 3 and 300. In use are 12 - 5 = 7
  // objects and 700 bytes.
  EXPECT_EQ(Values(heap({grown}, 1)), (std::vector<std::vector<int64_t>>{{2, 200, 7, 700}}));

  // Sampled at 524288 bytes: values scaled up, period written.
  profiling::DeltaMap fresh;
  // heap refers to m itself, so the history is cleared by assigning an empty map to it.
  m = fresh;
  json scaled = heap({profiling::HeapRecord{1048576, 0, 1, 0, {7}}}, profiling::kHeapSampleRate);
  EXPECT_EQ(scaled["period"], profiling::kHeapSampleRate);
  auto v = Values(scaled);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0][0], 1);  // 1 / (1 - e^-2)
  // The average object is 1048576 bytes, twice the rate, so the factor is 1 / (1 - e^-2), about
  // 1.1565. The bytes come to 1212696.6 and the count to 1.16, both cut down to whole numbers.
  EXPECT_EQ(v[0][1], 1212696);
}

TEST_F(Profiles, CountCycleDeltasFollowFallingCounts) {
  profiling::DeltaMap m;
  auto block = [&](std::vector<profiling::BlockRecord> records) {
    return Write([&](auto out) { profiling::WriteCountCycleProfile(out, records, m, mem_, sym_); });
  };
  json first = block({{3, 300, {5}}, {1, 900, {6}}});
  if (first.contains("missing")) PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing");
  // Largest delay first.
  EXPECT_EQ(Values(first), (std::vector<std::vector<int64_t>>{{1, 900}, {3, 300}}));
  EXPECT_EQ(first["periodType"], (json{{"type", "contentions"}, {"unit", "count"}}));
  EXPECT_TRUE(Values(block({{2, 200, {5}}})).empty());  // fell: no sample, counters move
  // The fallen record became the new baseline, unlike in the heap profile: 4 - 2 = 2 contentions
  // and 250 - 200 = 50 of delay.
  EXPECT_EQ(Values(block({{4, 250, {5}}})), (std::vector<std::vector<int64_t>>{{2, 50}}));
}

TEST(ProtoWriter, PackedFromThreeValues) {
  // Field 2 as a plain varint has the tag 2 << 3 = 0x10, repeated for each of up to two values.
  // From three values on they are packed behind the tag 0x12 and a length byte. A negative value
  // takes ten bytes as a varint, so -1 gives eleven with its tag.
  struct Case {
    std::vector<int64_t> values;
    std::string bytes;
  } cases[] = {
      {{}, ""},
      {{1}, std::string("\x10\x01", 2)},
      {{1, 2}, std::string("\x10\x01\x10\x02", 4)},
      {{1, 2, 3}, std::string("\x12\x03\x01\x02\x03", 5)},
      {{-1}, std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
  };
  for (auto& c : cases) {
    pprof::ProtoWriter w;
    w.Int64s(2, c.values);
    EXPECT_EQ(w.data, c.bytes) << c.values.size();
  }
}

TEST(Mappings, ProcSelfMapsLines) {
  // Three of the six lines are reported. The r--p line is not executable, the fourth has neither
  // inode nor name, and the zzzz address does not parse. The "(deleted)" suffix is cut off, and
  // [vdso] is kept although its inode is 0.
  std::string text =
      "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/app\n"
      "00651000-00652000 r--p 00051000 08:02 173521 /usr/bin/app\n"
      "7f0000000000-7f0000001000 r-xp 00001000 08:02 99 /lib/x.so (deleted)\n"
      "7ffd00000000-7ffd00001000 r-xp 00000000 00:00 0\n"
      "zzzz-7ffd00001000 r-xp 00000000 00:00 5 /bad\n"
      "7ffe00000000-7ffe00001000 r-xp 00000000 00:00 0 [vdso]\n";
  std::vector<std::string> seen;
  pprof::ParseProcSelfMaps(text, [&](uint64_t lo, uint64_t hi, uint64_t off, std::string_view file) {
    seen.push_back(fmt_hex(lo) + "-" + fmt_hex(hi) + "@" + fmt_hex(off) + " " + std::string(file));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"400000-452000@0 /usr/bin/app",
                                            "7f0000000000-7f0000001000@1000 /lib/x.so",
                                            "7ffe00000000-7ffe00001000@0 [vdso]"}));
}

TEST(Mappings, ELFBuildIDs) {
  auto own = pprof::ELFBuildID("/proc/self/exe");
  ASSERT_TRUE(own) << own.error().message();
  // Twenty bytes of build id written as hex.
  EXPECT_EQ(own->size(), 40u);

  char tmpl[] = "/tmp/elf-test-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "text") << std::string(64, 'x');
  std::string header(64, '\0');
  // The literal is split so that the E of ELF is not read as another digit of the \x7f escape. The
  // last two bytes say 64-bit and little-endian.
  header.replace(0, 6, "\x7f" "ELF\x02\x01");
  header[58] = 64;  // section header entry size, no sections
  std::ofstream(dir / "bare", std::ios::binary) << header;
  // The two files separate the errors: one lacks the ELF magic, the other has a valid header but
  // no section that could hold a build id.
  EXPECT_EQ(pprof::ELFBuildID((dir / "text").string()).error().message(), "malformed ELF binary");
  EXPECT_EQ(pprof::ELFBuildID((dir / "bare").string()).error().message(), "no NT_GNU_BUILD_ID found in ELF binary");
  EXPECT_FALSE(pprof::ELFBuildID((dir / "absent").string()));
  fs::remove_all(dir);
}

core::Mutex g_contended;
// Kept out of line so that the wait for the lock is recorded under this function's name, which
// RecordsOf searches for.
[[gnu::noinline]] void LockContended() {
  g_contended.lock();
  g_contended.unlock();
}

// The records of a stack that starts in fn, summed.
profiling::BlockRecord RecordsOf(const std::vector<profiling::BlockRecord>& records, std::string_view fn) {
  profiling::BlockRecord sum;
  auto sym = pprof::ProcessSymbolizer();
  for (auto& r : records) {
    if (r.stack.empty()) continue;
    auto frames = sym->Frames(r.stack[0]);
    // The last frame of an address is the function that the others were inlined into, so a lock
    // call inlined into fn is still credited to fn.
    if (frames.empty() || frames.back().full_name.find(fn) == std::string::npos) continue;
    sum.count += r.count;
    sum.cycles += r.cycles;
  }
  return sum;
}

TEST(Records, ContendedLocksAreMutexAndBlockRecordsOfTheLocker) {
  profiling::SetMutexProfileFraction(1);
  profiling::SetBlockProfileRate(1);
  // Taken before the thread starts, so the thread has to wait for it.
  g_contended.lock();
  std::thread t(LockContended);
  // Gives the thread time to reach the lock, and the wait a length well above the minimum checked
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_contended.unlock();
  t.join();
  // Recording is switched off before the records are read, so later waits in this program add
  // nothing.
  profiling::SetMutexProfileFraction(0);
  profiling::SetBlockProfileRate(0);
  for (auto* records : {&profiling::MutexRecords, &profiling::BlockRecords}) {
    auto r = RecordsOf((*records)(), "LockContended");
    EXPECT_EQ(r.count, 1);
    EXPECT_GE(r.cycles, 1'000'000);
  }
}

TEST(Records, SampledHeap) {
  profiling::SetHeapSampling(true);
  std::vector<std::unique_ptr<char[]>> keep;
  for (int i = 0; i < 256; ++i) keep.push_back(std::make_unique<char[]>(1 << 16));  // 16 MiB: ~32 samples
  profiling::SetHeapSampling(false);
  int64_t sampled = 0;
  for (auto& r : profiling::HeapRecords()) sampled += r.alloc_objects;
  // Which allocations are sampled is a matter of chance, so only one is required of the roughly 32
  // expected.
  EXPECT_GE(sampled, 1);
}

// Returns up to eight addresses of the current stack, innermost first. Out of line, it has a frame
// of its own for the symbolizer to name.
[[gnu::noinline]] std::vector<uintptr_t> StackHere() {
  void* frames[8];
  int n = backtrace(frames, 8);
  std::vector<uintptr_t> out;
  for (int i = 0; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return out;
}

// The three functions together produce an address with two source-level frames. ReturnAddress
// stays a real call, so it returns a place in its caller's code; InlinedCall is merged into
// CallsInlined, so that place belongs to both.
[[gnu::noinline]] uintptr_t ReturnAddress() { return reinterpret_cast<uintptr_t>(__builtin_return_address(0)); }
[[gnu::always_inline]] inline uintptr_t InlinedCall() { return ReturnAddress(); }
[[gnu::noinline]] uintptr_t CallsInlined() { return InlinedCall(); }

TEST_F(Profiles, ProcessSymbolizerGivesFilesAndLines) {
  std::vector<uintptr_t> stack = StackHere();
  std::vector<pprof::MemMap> mem = pprof::ReadMapping();
  std::string body;
  // The builder is given a pointer to mem, which therefore has to outlive it. The value type is
  // declared before the sample that supplies its one value, and Build comes last.
  pprof::Builder b([&](std::string_view s) { body += s; }, {}, &mem, pprof::ProcessSymbolizer());
  b.ValueType(1, "samples", "count");
  b.Sample({1}, b.AppendLocsForStack({}, stack), {});
  b.Build();
  json p = Decode(body);
  if (p.contains("missing")) PEERS_MISSING("node or tests/peers/node_modules/pprof-format missing");
  ASSERT_FALSE(p.contains("error")) << p.dump();
  json here;  // the frame under the sanitizer's own
  // Takes the first matching frame and ignores later ones. If none matches, here stays null and
  // the checks below fail.
  for (auto& l : p["samples"][0]["stack"])
    if (here.is_null() && l["function"].get<std::string>().find("StackHere()") != std::string::npos) here = l;
  EXPECT_NE(here["function"].get<std::string>().find("StackHere()"), std::string::npos) << here.dump();
  EXPECT_TRUE(here["file"].get<std::string>().ends_with("tests/telemetry/profiling_test.cpp")) << here.dump();
  EXPECT_GT(here["line"].get<int64_t>(), 0);
  bool start_line = false;
  for (auto& f : p["functionDetails"])
    if (f["name"].get<std::string>().find("StackHere()") != std::string::npos) start_line = f["startLine"] > 0;
  EXPECT_TRUE(start_line) << p["functionDetails"].dump();
}

TEST(Symbolizer, InlinedCallsAreFramesOfTheirCaller) {
  auto frames = pprof::ProcessSymbolizer()->Frames(CallsInlined());
  // One address expands to two frames, the inlined function first and the function containing it
  // last.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].inlined);
  EXPECT_NE(frames[0].full_name.find("InlinedCall"), std::string::npos) << frames[0].full_name;
  EXPECT_FALSE(frames[1].inlined);
  EXPECT_NE(frames[1].full_name.find("CallsInlined"), std::string::npos) << frames[1].full_name;
  // Both frames share an entry address because they lie in the same machine function.
  EXPECT_EQ(frames[0].entry, frames[1].entry);
  EXPECT_GT(frames[1].line, frames[0].start_line);  // the call, below the inlined function
  EXPECT_TRUE(frames[1].file.ends_with("profiling_test.cpp")) << frames[1].file;
}

TEST(Symbolizer, DisplayNamesDropTemplateArguments) {
  // Angle brackets belonging to an operator must survive while argument lists go, nested ones
  // included. In "operator< <Key>" the first bracket is the operator and just <Key> is dropped,
  // leaving the blank before the parenthesis.
  struct Case {
    std::string full, display;
  } cases[] = {
      {"backend::Run<int, std::vector<char> >(std::map<int, int> const&)", "backend::Run(std::map const&)"},
      {"std::ostream::operator<<(int)", "std::ostream::operator<<(int)"},
      {"std::vector<int, std::allocator<int> >::operator[](unsigned long)", "std::vector::operator[](unsigned long)"},
      {"bool operator< <Key>(Key const&, Key const&)", "bool operator< (Key const&, Key const&)"},
      {"Ptr<T>::operator->() const", "Ptr::operator->() const"},
      {"plain()", "plain()"},
  };
  for (auto& c : cases) EXPECT_EQ(pprof::DisplayName(c.full), c.display) << c.full;
}

TEST(CPUProfile, SecondsOfTheQuery) {
  // A missing, empty, zero, negative or non-numeric value falls back to 30 seconds. Larger values
  // are capped at 600, including one too big for 64 bits, which must not be treated as unreadable.
  struct Case {
    std::string query;
    int64_t seconds;
  } cases[] = {
      {"", 30},           {"seconds=1", 1},          {"debug=1&seconds=5", 5},
      {"seconds=0", 30},  {"seconds=-3", 30},        {"seconds=abc", 30},
      {"seconds=", 30},   {"seconds=100000", 600},   {"seconds=99999999999999999999", 600},
  };
  for (auto& c : cases) EXPECT_EQ(profiling::CPUProfileSeconds(c.query).count(), c.seconds) << c.query;
}

// Last in this program: once stopped, every later CPU profile ends at once.
TEST(CPUProfile, ShutdownEndsTheProfileBeingTaken) {
  std::string body;
  // The async policy forces a separate thread; a deferred task would not start until get, and
  // wait_for would never report it ready.
  auto running = std::async(std::launch::async, [&] {
    return profiling::WriteCPUProfile([&](std::string_view s) { body += s; }, std::chrono::seconds(600), nullptr,
                                      std::make_shared<TableSymbolizer>());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  profiling::StopCPUProfiles();
  // The profile was asked to run 600 seconds, so being ready within 60 can come only from the
  // stop.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Must precede the look at body, which the other thread writes until its result is ready. A
  // stopped profile still counts as a success and delivers its data.
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(body.empty());
}

}  // namespace
