/*
 * Checks the metrics registry and its text output. Metrics are created, registered and then
 * updated through shared pointers, and Gather takes the values that WriteText prints. The last
 * test reads the default registry, whose process figures come from the running process.
 */
#include <gtest/gtest.h>

#include "runtime/metrics.h"

namespace backend::metrics {
namespace {

TEST(Metrics, TextExposition) {
  Registry r;
  auto c = std::make_shared<CounterVec>("req_total", "Requests.", std::vector<std::string>{"endpoint", "status"});
  // The backslash and the line break must be escaped in the help text, as a raw line break would
  // split the comment line in two.
  auto g = std::make_shared<GaugeMetric>("active", "Active \\ things\nnow.");
  auto h = std::make_shared<HistogramVec>("lat_seconds", "Latency.", std::vector<std::string>{"m"},
                                          std::vector<double>{0.1, 1});
  ASSERT_TRUE(r.Register(c));
  ASSERT_TRUE(r.Register(g));
  ASSERT_TRUE(r.Register(h));
  // Added in the opposite of their output order: the text is sorted by metric name and then by
  // label value, whatever the order of registration or use.
  c->WithLabelValues({"x\"y", "ok"}).Inc();
  c->WithLabelValues({"a", "ok"}).Inc(2);
  g->metric().Set(3);
  // Buckets are cumulative: 0.5 lies above 0.1 and below 1, so the counts are 0, 1 and 1.
  h->WithLabelValues({"m1"}).Observe(0.5);
  EXPECT_EQ(WriteText(r.Gather()),
            "# HELP active Active \\\\ things\\nnow.\n"
            "# TYPE active gauge\n"
            "active 3\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{m=\"m1\",le=\"0.1\"} 0\n"
            "lat_seconds_bucket{m=\"m1\",le=\"1\"} 1\n"
            "lat_seconds_bucket{m=\"m1\",le=\"+Inf\"} 1\n"
            "lat_seconds_sum{m=\"m1\"} 0.5\n"
            "lat_seconds_count{m=\"m1\"} 1\n"
            "# HELP req_total Requests.\n"
            "# TYPE req_total counter\n"
            "req_total{endpoint=\"a\",status=\"ok\"} 2\n"
            "req_total{endpoint=\"x\\\"y\",status=\"ok\"} 1\n");
}

TEST(Metrics, DuplicateNamesAreRefusedAndEmptyVectorsHidden) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<CounterVec>("n", "h", std::vector<std::string>{"l"})));
  // A name may be used once, even when the second metric is of another kind.
  EXPECT_FALSE(r.Register(std::make_shared<GaugeMetric>("n", "h")));
  // The vector has no label values yet, so not even its help and type lines are written.
  EXPECT_EQ(WriteText(r.Gather()), "");
}

TEST(Metrics, ProcessCollectorReadsProc) {
  std::string text = WriteText(DefaultRegistry().Gather());
  // The line break before the name and the space after it match a sample line, not the help or
  // type line, where other words precede the name.
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_resident_memory_bytes", "process_start_time_seconds"})
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
}

}  // namespace
}  // namespace backend::metrics
