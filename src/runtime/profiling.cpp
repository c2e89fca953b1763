/*
 * Samples heap allocations, collects lock and wait delays, and serves them as pprof profiles over
 * HTTP on the loopback address. The replaced operator new and delete at the end feed one table and
 * core's wait sink feeds two more; the profile writers work on copies of these and turn running
 * totals into samples. Delta endpoints remember the totals they last reported, while the plain
 * ones start from nothing on each request. SetupProfiler reads the environment, switches
 * collection on and then starts the server on a detached thread, which gives each connection a
 * thread of its own.
 */
#include "runtime/profiling.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include "core/random.h"
#include "core/sync.h"
#include "runtime/cpuprofile.h"
#include "runtime/log.h"

namespace backend::profiling {
namespace {

// ---- heap sampling: operator new and delete below call these while sampling is on.

std::atomic<bool> g_heap_on{false};
// Set while this thread is inside the sampling code. The tables allocate memory themselves, and
// without the flag those allocations would re-enter the hooks and lock the same mutex again.
thread_local bool t_in_hook = false;
// Bytes this thread may still allocate before the next sample; negative means that no distance has
// been drawn yet.
thread_local int64_t t_until_sample = -1;

// Rotating by 8 bits before each addition makes the order of frames count: the stack 1, 2 hashes
// to 41 * 256 + 82 = 10578, and 2, 1 to 21033.
struct StackHash {
  size_t operator()(const std::vector<uintptr_t>& s) const {
    uint64_t h = 0;
    for (uintptr_t pc : s) h = (h << 8 | h >> 56) + pc * 41;
    return h;
  }
};

struct HeapState {
  std::mutex mu;
  std::unordered_map<std::vector<uintptr_t>, HeapRecord, StackHash> records;
  // The HeapRecord pointers aim into records. They stay valid when that map grows, because
  // unordered_map does not move its elements, but erasing a record would leave them dangling.
  std::unordered_map<void*, std::pair<HeapRecord*, size_t>> live;  // sampled pointers
};
// Not destroyed at exit, so memory freed during static destruction can still be looked up.
HeapState& Heap() {
  static auto* h = new HeapState();
  return *h;
}

// Draws the distance to the next sample from an exponential distribution with mean
// kHeapSampleRate, which gives each byte the same chance of being hit. The added 1 keeps the
// result positive, apart from the -1 that marks an undrawn distance.
int64_t NextSample() {
  std::exponential_distribution<double> d(1.0 / static_cast<double>(kHeapSampleRate));
  return static_cast<int64_t>(d(core::ThreadRandom())) + 1;
}

// The caller's stack without the frames of the hook itself.
std::vector<uintptr_t> Stack(int skip) {
  // The four extra slots let a caller skip up to four frames without shortening a stack of
  // kMaxStack entries.
  void* frames[kMaxStack + 4];
  int n = backtrace(frames, kMaxStack + 4);
  std::vector<uintptr_t> out;
  for (int i = skip; i < n && out.size() < kMaxStack; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return out;
}

// Charges n bytes to the thread's budget and records the allocation that uses it up. With 100
// bytes left, a first allocation of 60 leaves 40 and passes unrecorded; a second one of 60 brings
// it to -20 and is sampled. Sizes are stored as they are, and ScaleHeapSample later makes up for
// what was not seen.
void Allocated(void* p, size_t n) {
  if (t_in_hook) return;
  if (t_until_sample < 0) t_until_sample = NextSample();
  t_until_sample -= static_cast<int64_t>(n);
  if (t_until_sample > 0) return;
  t_in_hook = true;
  t_until_sample = NextSample();
  auto stack = Stack(3);
  {
    auto& h = Heap();
    std::lock_guard lock(h.mu);
    HeapRecord& r = h.records[stack];
    if (r.stack.empty()) r.stack = stack;
    r.alloc_bytes += static_cast<int64_t>(n);
    r.alloc_objects += 1;
    // Lets Freed credit the free to the stack that made the allocation.
    h.live[p] = {&r, n};
  }
  t_in_hook = false;
}

// Looks up each freed pointer, but only sampled ones are in live; the others change nothing.
void Freed(void* p) {
  if (t_in_hook) return;
  t_in_hook = true;
  {
    auto& h = Heap();
    std::lock_guard lock(h.mu);
    if (auto it = h.live.find(p); it != h.live.end()) {
      it->second.first->free_bytes += static_cast<int64_t>(it->second.second);
      it->second.first->free_objects += 1;
      h.live.erase(it);
    }
  }
  t_in_hook = false;
}

// ---- block and mutex records, fed by core's locks and timed waits

struct BlockState {
  // count is a double because the sink delivers fractional counts; All cuts the total down, so 2.7
  // is reported as 2. cycles holds nanoseconds.
  struct Entry {
    double count = 0;
    int64_t cycles = 0;
    std::vector<uintptr_t> stack;
  };
  std::mutex mu;
  std::unordered_map<std::vector<uintptr_t>, Entry, StackHash> records;
  void Add(std::vector<uintptr_t> stack, double count, int64_t ns) {
    std::lock_guard lock(mu);
    // The map copies stack as its key here, so the next line is free to move it.
    Entry& r = records[stack];
    if (r.stack.empty()) r.stack = std::move(stack);
    r.count += count;
    r.cycles += ns;
  }
  std::vector<BlockRecord> All() {
    std::lock_guard lock(mu);
    std::vector<BlockRecord> out;
    out.reserve(records.size());
    for (auto& [k, r] : records) out.push_back({static_cast<int64_t>(r.count), r.cycles, r.stack});
    return out;
  }
};
BlockState& Blocks() {
  static auto* b = new BlockState();
  return *b;
}
BlockState& Mutexes() {
  static auto* b = new BlockState();
  return *b;
}

// Copies the caller's frames into a vector and files the wait under mutexes or, for any other
// kind, under blocks.
void Sink(core::WaitProfile which, const uintptr_t* stack, int depth, double count, int64_t ns) {
  (which == core::WaitProfile::kMutex ? Mutexes() : Blocks()).Add({stack, stack + depth}, count, ns);
}

}  // namespace

void SetHeapSampling(bool on) {
  if (on) {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder before the first sample
  }
  // Relaxed order is enough because the flag only gates the hooks; the tables have their own
  // mutex.
  g_heap_on.store(on, std::memory_order_relaxed);
}

std::vector<HeapRecord> HeapRecords() {
  auto& h = Heap();
  bool was = t_in_hook;
  // The copies below allocate while the mutex is held, so the hooks must stay out on this thread.
  // The earlier value is put back afterwards instead of plain false.
  t_in_hook = true;
  std::vector<HeapRecord> out;
  {
    std::lock_guard lock(h.mu);
    out.reserve(h.records.size() + 50);
    for (auto& [k, r] : h.records) out.push_back(r);
  }
  t_in_hook = was;
  return out;
}

void SetBlockProfileRate(int64_t rate) {
  // The sink goes in before the rate, so that it is in place when recording begins.
  core::SetWaitSink(Sink);
  core::SetBlockProfileRate(rate);
}
void SetMutexProfileFraction(int64_t rate) {
  core::SetWaitSink(Sink);
  core::SetMutexProfileFraction(rate);
}

std::vector<BlockRecord> BlockRecords() { return Blocks().All(); }
std::vector<BlockRecord> MutexRecords() { return Mutexes().All(); }

// Mixes in the tag after the stack, with the same rotation as StackHash, so equal stacks with
// different tags get separate hashes in general.
size_t DeltaMap::Hash::operator()(const Key& k) const {
  uint64_t h = 0;
  for (uintptr_t pc : k.stack) h = (h << 8 | h >> 56) + pc * 41;
  h = (h << 8 | h >> 56) + k.tag * 41;
  return h;
}

// Creates the entry on first use. The reference lets the profile writers store the new totals back
// into it.
DeltaMap::Count& DeltaMap::Lookup(const std::vector<uintptr_t>& stack, uintptr_t tag) { return m_[Key{stack, tag}]; }

namespace {

// Estimates the real totals from sampled ones by dividing by the chance that an allocation of
// average size was sampled, 1 - exp(-avg / rate). Two objects of 1024 bytes together at rate 512
// have avg 512 and scale about 1.582, giving 3 objects and 1619 bytes.
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate) {
  // Also keeps the division for avg away from a zero count.
  if (count == 0 || size == 0) return {0, 0};
  if (rate <= 1) return {count, size};
  double avg = static_cast<double>(size) / static_cast<double>(count);
  double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale), static_cast<int64_t>(static_cast<double>(size) * scale)};
}

}  // namespace

// Writes four values per stack: allocations since the totals held in m, and memory in use now. m
// is updated along the way, so a second call with the same m reports only what was allocated in
// between.
void WriteHeapProfile(const std::function<void(std::string_view)>& out, const std::vector<HeapRecord>& records,
                      int64_t rate, DeltaMap& m, std::vector<pprof::MemMap>& mem,
                      std::shared_ptr<pprof::Symbolizer> sym) {
  pprof::Builder b(out, {}, &mem, std::move(sym));
  b.ValueType(11, "space", "bytes");
  if (rate != 0) b.pb().Int64(12, rate);
  b.ValueType(1, "alloc_objects", "count");
  b.ValueType(1, "alloc_space", "bytes");
  b.ValueType(1, "inuse_objects", "count");
  b.ValueType(1, "inuse_space", "bytes");
  for (const HeapRecord& r : records) {
    if (!r.alloc_bytes && !r.free_bytes && !r.alloc_objects && !r.free_objects) continue;
    // Average object size in whole bytes: 100 bytes over 3 objects give 33.
    int64_t block = r.alloc_objects > 0 ? r.alloc_bytes / r.alloc_objects : 0;
    auto& e = m.Lookup(r.stack, static_cast<uintptr_t>(block));
    // The total is below the one last reported, so the record is left out and the stored total
    // stays.
    if (r.alloc_objects - e.v1 < 0) continue;
    int64_t dobj = r.alloc_objects - e.v1, dbytes = r.alloc_bytes - e.v2;
    e.v1 = r.alloc_objects;
    e.v2 = r.alloc_bytes;
    auto [ao, ab] = ScaleHeapSample(dobj, dbytes, rate);
    // In-use figures are differences between allocs and frees, not deltas over time. With 10
    // objects reported before, 14 allocated now and 9 freed, the sample says 4 allocated and 5 in
    // use.
    auto [io, ib] = ScaleHeapSample(r.alloc_objects - r.free_objects, r.alloc_bytes - r.free_bytes, rate);
    if (!ao && !ab && !io && !ib) continue;
    // Must run before Sample opens its message, since it writes Location messages of its own.
    auto locs = b.AppendLocsForStack({}, r.stack);
    std::vector<pprof::Builder::Label> labels;
    if (block != 0) labels.push_back({"bytes", "", block});
    b.Sample({ao, ab, io, ib}, locs, labels);
  }
  b.Build();
}

void WriteCountCycleProfile(const std::function<void(std::string_view)>& out, std::vector<BlockRecord> records,
                            DeltaMap& m, std::vector<pprof::MemMap>& mem, std::shared_ptr<pprof::Symbolizer> sym) {
  // Longest total delay first; records is taken by value, so the caller's order is untouched.
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.cycles > b.cycles; });
  pprof::Builder b(out, {}, &mem, std::move(sym));
  b.ValueType(11, "contentions", "count");
  b.pb().Int64(12, 1);
  b.ValueType(1, "contentions", "count");
  b.ValueType(1, "delay", "nanoseconds");
  const double speed = 1e9 / 1e9;  // ticks are nanoseconds
  for (const BlockRecord& r : records) {
    auto& e = m.Lookup(r.stack, 0);
    int64_t delay = static_cast<int64_t>(static_cast<double>(r.cycles) / speed);
    int64_t dc = r.count - e.v1, dd = delay - e.v2;
    // Stored before the test below, so even a drop in the totals becomes the new starting point.
    // Going from 5 waits and 1000 ns to 8 waits and 4000 ns gives the sample 3, 3000.
    e.v1 = r.count;
    e.v2 = delay;
    if (dc >= 0 && dd >= 0 && (dc > 0 || dd > 0)) b.Sample({dc, dd}, b.AppendLocsForStack({}, r.stack), {});
  }
  b.Build();
}

// ---- settings and the server

namespace {

// Keeps an unset variable apart from an empty one, which the settings below treat differently.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Unset or empty gives 0 silently. Bad text such as 12x is logged and gives 0, while a number too
// large for 64 bits is logged and returned as strtoll's limit value.
int64_t ParseRate(const char* name) {
  auto v = Env(name);
  if (!v || v->empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  // strtoll skips leading blanks by itself, so they are rejected explicitly.
  if (*end != 0 || errno == ERANGE || std::isspace(static_cast<unsigned char>((*v)[0]))) {
    DefaultLogger().Error("Failed to parse environment variable as integer",
                          {"envVar", name, "error", fmt::format("parse \"{}\": {}", *v,
                                                                errno == ERANGE ? "value out of range" : "not an integer")});
    return errno == ERANGE ? n : 0;
  }
  return n;
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What a delta endpoint keeps between requests. mu guards the rest, so Mem must be called with it
// held, as ProfileBody does. The mappings are read once and then reused, together with the
// symbolization bits gathered in them.
struct Profiler {
  std::mutex mu;
  DeltaMap m;
  std::vector<pprof::MemMap> mem;
  bool mem_read = false;
  std::vector<pprof::MemMap>& Mem() {
    if (!mem_read) {
      mem = pprof::ReadMapping();
      mem_read = true;
    }
    return mem;
  }
};

// One baseline per profile kind, shared by the whole process: two clients polling the same delta
// endpoint each see only what changed since the other's request.
Profiler& DeltaHeap() { static auto* p = new Profiler(); return *p; }
Profiler& DeltaBlock() { static auto* p = new Profiler(); return *p; }
Profiler& DeltaMutex() { static auto* p = new Profiler(); return *p; }

// Renders a profile into memory. Any name other than heap or block gives the mutex profile.
std::string ProfileBody(const std::string& name, Profiler* delta) {
  std::string body;
  auto out = [&](std::string_view s) { body += s; };
  Profiler fresh;  // cumulative: deltas against nothing
  Profiler& p = delta ? *delta : fresh;
  // Held until the body is complete, so concurrent requests for one delta profile take turns.
  std::lock_guard lock(p.mu);
  auto sym = pprof::ProcessSymbolizer();
  if (name == "heap") WriteHeapProfile(out, HeapRecords(), kHeapSampleRate, p.m, p.Mem(), sym);
  else if (name == "block") WriteCountCycleProfile(out, BlockRecords(), p.m, p.Mem(), sym);
  else WriteCountCycleProfile(out, MutexRecords(), p.m, p.Mem(), sym);
  return body;
}

std::string Cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Arguments are NUL-terminated, so the last NUL goes and the others become line breaks.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s)
    if (c == '\0') c = '\n';
  return s;
}

// "0x<hex>" addresses joined by "+", answered one per line with their names.
std::string Symbols(std::string_view list) {
  std::string out;
  auto sym = pprof::ProcessSymbolizer();
  while (!list.empty()) {
    size_t p = list.find('+');
    std::string item(list.substr(0, p));
    list = p == std::string_view::npos ? std::string_view() : list.substr(p + 1);
    // Base 0 accepts the 0x prefix. Text that is not a number yields 0 and is skipped.
    uintptr_t pc = std::strtoull(item.c_str(), nullptr, 0);
    if (!pc) continue;
    auto frames = sym->Frames(pc);
    if (frames.empty() || frames[0].full_name.empty()) continue;
    out += fmt::format("{:#x} {}\n", pc, frames[0].full_name);
  }
  return out;
}

// Answers everything but the CPU profile, which Session handles itself because it needs the
// socket. The fixed paths are compared before the general prefix, which would otherwise report
// them as unknown profiles.
http::response<http::string_body> Handle(const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  http::response<http::string_body> resp{http::status::ok, req.version()};
  resp.set(http::field::content_type, "text/plain; charset=utf-8");
  auto profile = [&](const std::string& name, Profiler* delta) {
    resp.set("X-Content-Type-Options", "nosniff");
    resp.set(http::field::content_type, "application/octet-stream");
    resp.set(http::field::content_disposition, fmt::format("attachment; filename=\"{}.pprof.gz\"", name));
    resp.body() = ProfileBody(name, delta);
  };
  constexpr std::string_view kPrefix = "/debug/pprof/";
  if (path == "/debug/pprof/delta_heap") profile("heap", &DeltaHeap());
  else if (path == "/debug/pprof/delta_block") profile("block", &DeltaBlock());
  else if (path == "/debug/pprof/delta_mutex") profile("mutex", &DeltaMutex());
  else if (path == "/debug/pprof/cmdline") resp.body() = Cmdline();
  else if (path == "/debug/pprof/symbol") {
    resp.body() = req.method() == http::verb::post ? Symbols(req.body()) : (query.empty() ? "num_symbols: 1\n" : Symbols(query));
  } else if (path == "/debug/pprof/trace") {
    resp.result(http::status::not_implemented);
    resp.body() = "not implemented\n";
  } else if (path.starts_with(kPrefix)) {
    std::string name = path.substr(kPrefix.size());
    if (name == "heap" || name == "allocs" || name == "block" || name == "mutex") {
      // allocs and heap share the same data; only the plain, cumulative form is served here.
      profile(name == "allocs" ? "heap" : name, nullptr);
    } else if (name.empty()) {
      resp.set(http::field::content_type, "text/html; charset=utf-8");
      resp.body() = "<html><body>\n";
      for (const char* n : {"allocs", "block", "cmdline", "heap", "mutex", "profile", "symbol", "delta_heap",
                            "delta_block", "delta_mutex"})
        resp.body() += fmt::format("<a href=\"{}\">{}</a><br>\n", n, n);
      resp.body() += "</body></html>\n";
    } else {
      resp.result(http::status::not_found);
      resp.body() = "Unknown profile\n";
    }
  } else {
    resp.result(http::status::not_found);
    resp.body() = "404 page not found\n";
  }
  // Sets the content length, so the body must be final by now.
  resp.prepare_payload();
  return resp;
}

// Whether the peer of fd has closed its end (data waiting to be read does not count).
bool PeerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a check without waiting.
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  char c;
  // Peeking leaves a pipelined request in the socket for the next read; a result of 0 means end of
  // stream.
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The CPU profile over the request's "seconds"; nothing when the client went away meanwhile.
std::optional<http::response<http::string_body>> CPUProfile(const http::request<http::string_body>& req,
                                                            std::string_view query, int fd) {
  http::response<http::string_body> resp{http::status::ok, req.version()};
  resp.set("X-Content-Type-Options", "nosniff");
  std::string body;
  // The profile is collected in body first, so a failure can still be answered with a status of
  // 500.
  auto st = WriteCPUProfile([&](std::string_view s) { body += s; }, CPUProfileSeconds(query), [fd] { return PeerGone(fd); },
                            pprof::ProcessSymbolizer());
  if (!st) {
    resp.result(http::status::internal_server_error);
    resp.set(http::field::content_type, "text/plain; charset=utf-8");
    resp.body() = "Could not enable CPU profiling: " + st.error().message() + "\n";
  } else {
    if (PeerGone(fd)) return std::nullopt;
    resp.set(http::field::content_type, "application/octet-stream");
    resp.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    resp.body() = std::move(body);
  }
  resp.prepare_payload();
  return resp;
}

// Serves one connection until an error, a client that left during a CPU profile, or a request
// without keep-alive. The socket closes when the function returns.
void Session(tcp::socket sock) {
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  while (true) {
    // A parser handles a single message, hence a new one each round; buf stays outside the loop
    // because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    http::response<http::string_body> resp;
    if (target.substr(0, target.find('?')) == "/debug/pprof/profile") {
      size_t q = target.find('?');
      auto cpu = CPUProfile(req, q == std::string_view::npos ? "" : target.substr(q + 1), sock.native_handle());
      if (!cpu) return;
      resp = std::move(*cpu);
    } else {
      resp = Handle(req);
    }
    resp.keep_alive(req.keep_alive());
    http::write(sock, resp, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

// The older variables win whenever they are set, even if empty. OV_PLUGINS_PROFILER names the one
// plugin to profile, whereas its successor must be exactly true. When profiling is off, the
// remaining fields keep their defaults.
Settings SettingsFromEnv(const std::string& plugin_id) {
  Settings s;
  if (auto old = Env("OV_PLUGINS_PROFILER")) {
    s.enabled = *old == plugin_id;
    DefaultLogger().Warn("Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the "
                         "future. Please use OV_PLUGIN_PROFILING_ENABLED instead.");
  } else {
    s.enabled = Env("OV_PLUGIN_PROFILING_ENABLED") == "true";
  }
  if (!s.enabled) return s;
  if (auto old = Env("OV_PLUGINS_PROFILER_PORT")) {
    s.port = *old;
    DefaultLogger().Warn("Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported "
                         "in the future. Please use OV_PLUGIN_PROFILING_PORT instead.");
  } else {
    // 6060 applies only when the variable is unset; an empty one stays empty, and SetupProfiler
    // turns that into port 0.
    s.port = Env("OV_PLUGIN_PROFILING_PORT").value_or("6060");
  }
  s.block_rate = ParseRate("OV_PLUGIN_PROFILING_BLOCK_RATE");
  s.mutex_rate = ParseRate("OV_PLUGIN_PROFILING_MUTEX_RATE");
  return s;
}

void SetupProfiler(const std::string& plugin_id) {
  Settings s = SettingsFromEnv(plugin_id);
  if (!s.enabled) return;
  DefaultLogger().Info("Profiling enabled",
                       {"port", s.port, "blockProfileRate", s.block_rate, "mutexProfileRate", s.mutex_rate});
  SetBlockProfileRate(s.block_rate);
  // A negative mutex rate is not passed on, which leaves the current fraction as it is.
  if (s.mutex_rate >= 0) SetMutexProfileFraction(s.mutex_rate);
  SetHeapSampling(true);
  // Errors in here, such as a port already in use, are logged and end the server, but the plugin
  // keeps running.
  std::thread([port = s.port] {
    try {
      char* end = nullptr;
      unsigned long n = port.empty() ? 0 : std::strtoul(port.c_str(), &end, 10);
      if (!port.empty() && (*end != 0 || n > 65535)) throw std::runtime_error("listen tcp: address " + port + ": invalid port");
      asio::io_context io;
      // Loopback only: the profiles show the process's memory and code.
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(n)));
      // Asks the acceptor for the port, since with port 0 the system chooses it.
      DefaultLogger().Debug("Profiling server listening",
                            {"address", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())});
      while (true) {
        tcp::socket sock(io);
        acceptor.accept(sock);
        // A thread per connection, so a CPU profile that runs for seconds does not hold up other
        // requests.
        std::thread(Session, std::move(sock)).detach();
      }
    } catch (const std::exception& e) {
      DefaultLogger().Error("Error Running profiler", {"error", e.what()});
    }
  }).detach();
}

}  // namespace backend::profiling

// Replaceable allocation functions: sampled while heap profiling is on.
void* operator new(std::size_t n) {
  // A request for zero bytes still has to return a non-null pointer, and malloc(0) may not.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (backend::profiling::g_heap_on.load(std::memory_order_relaxed)) backend::profiling::Allocated(p, n);
  return p;
}
// The array, nothrow and sized forms all forward to the two plain ones, so an allocation or a free
// passes the hook once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept {
  // Freed must run before free: afterwards another thread could be given the same address and
  // record it, and this call would then erase that new entry.
  if (p && backend::profiling::g_heap_on.load(std::memory_order_relaxed)) backend::profiling::Freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
