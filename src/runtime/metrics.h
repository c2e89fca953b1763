// Metrics registry with the Prometheus text exposition.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sync.h"

namespace backend::metrics {

enum class Type { Counter, Gauge, Histogram, Untyped };

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  // Histograms: cumulative counts per upper bound, then sum and count.
  std::vector<std::pair<double, uint64_t>> buckets{};
  double sum = 0;
  uint64_t count = 0;
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::Untyped;
  std::vector<Sample> samples;
};

// Something that yields metric families when gathered.
class Collector {
 public:
  virtual ~Collector() = default;
  // Names of the families this collector yields (used to refuse duplicates).
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

class Counter {
 public:
  void Inc(double v = 1);
  double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v); }
  void Inc(double v = 1);
  void Dec(double v = 1) { Inc(-v); }
  double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  Sample Snapshot() const;

 private:
  std::vector<double> bounds_;
  mutable core::Mutex mu_;
  std::vector<uint64_t> counts_;
  double sum_ = 0;
  uint64_t count_ = 0;
};

// The default buckets: 0.005 to 10 seconds.
std::vector<double> DefaultBuckets();

// Single-value metrics.
class CounterMetric : public Collector {
 public:
  CounterMetric(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  Counter& metric() { return c_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  std::string name_, help_;
  Counter c_;
};

class GaugeMetric : public Collector {
 public:
  GaugeMetric(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  Gauge& metric() { return g_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  std::string name_, help_;
  Gauge g_;
};

// Labelled counters: one child per list of label values (in the order of the label names).
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labels);
  Counter& WithLabelValues(const std::vector<std::string>& values);
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  mutable core::Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_;
};

class HistogramVec : public Collector {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> labels,
               std::vector<double> bounds = DefaultBuckets());
  Histogram& WithLabelValues(const std::vector<std::string>& values);
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  mutable core::Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> children_;
};

// Process metrics read from /proc/self: CPU time, memory, open and maximum file
// descriptors, start time, threads.
class ProcessCollector : public Collector {
 public:
  std::vector<std::string> Names() const override;
  void Collect(std::vector<Family>& out) const override;
};

class Registry {
 public:
  // Fails when a family name is already registered.
  core::Status Register(std::shared_ptr<Collector> c);
  // Every family, sorted by name, samples sorted by labels.
  std::vector<Family> Gather() const;

 private:
  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry; it starts with the process collector.
Registry& DefaultRegistry();

// Writes families in the text exposition format (version 0.0.4).
std::string WriteText(const std::vector<Family>& families);

}  // namespace backend::metrics
