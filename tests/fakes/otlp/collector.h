// An OTLP trace collector on 127.0.0.1 recording every export request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "otlp_trace.pb.h"

namespace fakes {

class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::string Address() const;  // "127.0.0.1:<port>"
  std::vector<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest> Exports() const;
  // All spans received so far, in order.
  std::vector<opentelemetry::proto::collector::trace::v1::Span> Spans() const;
  // Waits until at least n spans arrived.
  bool WaitForSpans(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
