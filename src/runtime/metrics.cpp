/*
 * Keeps counters, gauges and histograms and renders them as Prometheus text. Callers update the
 * values directly, while Registry::Gather asks each registered Collector to append its families,
 * sorts the result and leaves WriteText to print it. Single counters and gauges are lock-free
 * atomics; histograms, the labelled vectors and the registry each guard their state with their own
 * mutex. Process figures are not stored but read from the system at each Collect.
 */
#include "runtime/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace backend::metrics {
namespace {

void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load();
  // A failed exchange loads the current value into cur, so each retry adds v to the latest total
  // and no concurrent update is lost.
  while (!a.compare_exchange_weak(cur, cur + v)) {
  }
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers print without a fraction, so 5.0 becomes "5". The 1e15 limit keeps the cast well
  // inside int64_t and within the range where a double holds whole numbers exactly.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

std::string EscapeLabel(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Quotes stay as they are, unlike in EscapeLabel, because help text is not written between quotes.
// A raw newline would end the HELP line early.
std::string EscapeHelp(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Gives a form such as {code="200",le="0.5"}, with extra placed last, or nothing at all when there
// is no label, so that the bare metric name remains.
std::string Labels(const std::vector<std::pair<std::string, std::string>>& labels,
                   const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && !extra) return "";
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& k, const std::string& v) {
    if (!first) out += ",";
    first = false;
    out += k + "=\"" + EscapeLabel(v) + "\"";
  };
  for (auto& [k, v] : labels) add(k, v);
  if (extra) add(extra->first, extra->second);
  return out + "}";
}

std::vector<std::pair<std::string, std::string>> Zip(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], i < values.size() ? values[i] : "");
  return out;
}

}  // namespace

void Counter::Inc(double v) {
  if (v < 0) return;  // counters only go up
  AtomicAdd(value_, v);
}

// Takes negative amounts too, which is how Dec() works.
void Gauge::Inc(double v) { AtomicAdd(value_, v); }

// bounds_ is declared before counts_ and so is initialised first; its size is already known when
// counts_ is built.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}

void Histogram::Observe(double v) {
  std::lock_guard lock(mu_);
  // Counts are cumulative, so there is no break at the first match. With bounds 0.1, 0.5 and 1, a
  // value of 0.3 raises the last two. A value above every bound shows only in sum_ and count_.
  for (size_t i = 0; i < bounds_.size(); ++i)
    if (v <= bounds_[i]) ++counts_[i];
  sum_ += v;
  ++count_;
}

// Copies everything under one lock so that buckets, sum and count belong to the same moment. The
// labels stay empty for HistogramVec::Collect to fill in.
Sample Histogram::Snapshot() const {
  std::lock_guard lock(mu_);
  Sample s;
  for (size_t i = 0; i < bounds_.size(); ++i) s.buckets.emplace_back(bounds_[i], counts_[i]);
  s.sum = sum_;
  s.count = count_;
  return s;
}

std::vector<double> DefaultBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

void CounterMetric::Collect(std::vector<Family>& out) const {
  out.push_back({name_, help_, Type::Counter, {Sample{{}, c_.Value()}}});
}

void GaugeMetric::Collect(std::vector<Family>& out) const {
  out.push_back({name_, help_, Type::Gauge, {Sample{{}, g_.Value()}}});
}

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

Counter& CounterVec::WithLabelValues(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  // The lookup inserts an empty pointer for new label values, which is then filled. Children are
  // never removed and live behind their own pointer, so the returned reference stays valid as long
  // as the vector does.
  auto& c = children_[values];
  if (!c) c = std::make_unique<Counter>();
  return *c;
}

void CounterVec::Collect(std::vector<Family>& out) const {
  std::lock_guard lock(mu_);
  // Without children the family is left out entirely, so no HELP or TYPE line appears for it.
  if (children_.empty()) return;
  Family f{name_, help_, Type::Counter, {}};
  for (auto& [values, c] : children_) f.samples.push_back(Sample{Zip(labels_, values), c->Value()});
  out.push_back(std::move(f));
}

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                           std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), bounds_(std::move(bounds)) {}

Histogram& HistogramVec::WithLabelValues(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  auto& h = children_[values];
  if (!h) h = std::make_unique<Histogram>(bounds_);
  return *h;
}

void HistogramVec::Collect(std::vector<Family>& out) const {
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  Family f{name_, help_, Type::Histogram, {}};
  for (auto& [values, h] : children_) {
    // Snapshot takes the child's lock while the vector's is held. Observe takes only the child's,
    // so the two are never taken in the opposite order.
    Sample s = h->Snapshot();
    s.labels = Zip(labels_, values);
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

// Has to match the names Collect emits, since Register compares only this list.
std::vector<std::string> ProcessCollector::Names() const {
  return {"process_cpu_seconds_total",    "process_open_fds",           "process_max_fds",
          "process_virtual_memory_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
          "process_threads"};
}

void ProcessCollector::Collect(std::vector<Family>& out) const {
  auto gauge = [&](const char* name, const char* help, double v, Type t = Type::Gauge) {
    out.push_back({name, help, t, {Sample{{}, v}}});
  };
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  auto close = stat.rfind(')');
  // If the stat file can't be read, the five families built from it are left out and only the
  // descriptor figures follow.
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // f[0] is field 3 (state); utime=14, stime=15, num_threads=20, starttime=22, vsize=23, rss=24.
    auto at = [&](size_t field) -> double { return field - 3 < f.size() ? std::stod(f[field - 3]) : 0; };
    // CPU and start times are in clock ticks: at 100 ticks per second, utime 250 and stime 50 make
    // 3 seconds. Resident memory is in pages.
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          (at(14) + at(15)) / ticks, Type::Counter);
    gauge("process_threads", "Number of OS threads in the process.", at(20));
    // The start time counts from boot, so the boot time in epoch seconds is added: boot 1000 plus
    // 5000 ticks at 100 per second gives 1050.
    double boot = 0;
    std::ifstream st("/proc/stat");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
    gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          boot + at(22) / ticks);
    gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", at(23));
    gauge("process_resident_memory_bytes", "Resident memory size in bytes.", at(24) * page);
  }
  double fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++fds;
    closedir(d);
    fds -= 1;  // the directory stream itself
  }
  gauge("process_open_fds", "Number of open file descriptors.", fds);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(rl.rlim_cur));
}

core::Status Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lock(mu_);
  std::set<std::string> have;
  for (auto& other : collectors_)
    for (auto& n : other->Names()) have.insert(n);
  // A clash returns before the push, so a refused collector leaves the registry unchanged.
  for (auto& n : c->Names())
    if (have.count(n)) return core::Failf("duplicate metrics collector registration attempted: {}", n);
  collectors_.push_back(std::move(c));
  return core::Ok();
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    // Only the list is copied under the lock. Collect runs outside it, so a slow collector does
    // not hold up Register, and the shared pointers keep the collectors alive meanwhile.
    std::lock_guard lock(mu_);
    cs = collectors_;
  }
  std::vector<Family> out;
  for (auto& c : cs) c->Collect(out);
  std::sort(out.begin(), out.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  for (auto& f : out)
    std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  return out;
}

// The registry is never deleted, so it can still be used while other static objects are being
// destroyed at exit.
Registry& DefaultRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();
    (void)reg->Register(std::make_shared<ProcessCollector>());
    return reg;
  }();
  return *r;
}

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (auto& f : families) {
    out += fmt::format("# HELP {} {}\n", f.name, EscapeHelp(f.help));
    const char* type = f.type == Type::Counter ? "counter"
                       : f.type == Type::Gauge ? "gauge"
                       : f.type == Type::Histogram ? "histogram"
                                                   : "untyped";
    out += fmt::format("# TYPE {} {}\n", f.name, type);
    for (auto& s : f.samples) {
      if (f.type == Type::Histogram) {
        for (auto& [bound, count] : s.buckets) {
          std::pair<std::string, std::string> le{"le", FormatValue(bound)};
          out += fmt::format("{}_bucket{} {}\n", f.name, Labels(s.labels, &le), count);
        }
        // The total count doubles as the +Inf bucket, which catches values above every bound. One
        // observation of 0.3 with bounds 0.1 and 0.5 prints buckets 0, 1 and 1, then sum 0.3 and
        // count 1.
        std::pair<std::string, std::string> inf{"le", "+Inf"};
        out += fmt::format("{}_bucket{} {}\n", f.name, Labels(s.labels, &inf), s.count);
        out += fmt::format("{}_sum{} {}\n", f.name, Labels(s.labels), FormatValue(s.sum));
        out += fmt::format("{}_count{} {}\n", f.name, Labels(s.labels), s.count);
      } else {
        out += fmt::format("{}{} {}\n", f.name, Labels(s.labels), FormatValue(s.value));
      }
    }
  }
  return out;
}

}  // namespace backend::metrics
