// Parse, format and JSON conversion of a large generated configuration.
//
//   bench_hcl [--write=FILE --bytes=N] [benchmark flags]
// With --write, the generated configuration (about N bytes) is written to FILE and the
// program exits (for timing other tools on the same input).

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hcl/hcl.h"
#include "hcl/json.h"

namespace {

// Resource blocks of the kinds an export writes: dashboards with long JSON strings, data
// sources with jsonencode bodies, alert rules with nested blocks, templates with heredocs.
std::string generate(std::size_t bytes) {
  std::string out = "# __generated__ by Terraform\n# Please review these resources and move them into your main configuration files.\n";
  // Blocks stand in type and name order, as the export sorts its resources file.
  std::size_t perKind = bytes / 4 / 600 + 1;
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    static const std::size_t order[] = {0, 1, 3, 2};  // dashboard, data source, message template, rule group
    std::size_t kind = order[std::min<std::size_t>(n / perKind, 3)];
    std::string i = fmt::format("{:07}", n);
    switch (kind) {
      case 0:
        out += fmt::format(
            "\n# __generated__ by Terraform from \"{0}\"\n"
            "resource \"orvane_dashboard\" \"_dash_{0}\" {{\n"
            "  config_json = \"{{\\\"panels\\\":[{{\\\"gridPos\\\":{{\\\"h\\\":8,\\\"w\\\":12,\\\"x\\\":0,\\\"y\\\":0}},"
            "\\\"id\\\":1,\\\"targets\\\":[{{\\\"expr\\\":\\\"rate(http_requests_total{{job=\\\\\\\"api\\\\\\\"}}[5m])\\\","
            "\\\"legendFormat\\\":\\\"$${{instance}}\\\"}}],\\\"title\\\":\\\"Requests {0}\\\",\\\"type\\\":\\\"timeseries\\\"}}],"
            "\\\"schemaVersion\\\":39,\\\"tags\\\":[\\\"prod\\\",\\\"api\\\"],\\\"title\\\":\\\"Dashboard {0} ✓\\\",\\\"uid\\\":\\\"d{0}\\\"}}\"\n"
            "  folder      = orvane_folder._f{1}.uid\n"
            "  message     = null\n"
            "  org_id      = \"1\"\n"
            "  overwrite   = null\n"
            "}}\n",
            i, n % 17);
        break;
      case 1:
        out += fmt::format(
            "\nresource \"orvane_data_source\" \"_ds_{0}\" {{\n"
            "  access_mode = \"proxy\"\n"
            "  json_data_encoded = jsonencode({{\n"
            "    httpMethod   = \"POST\"\n"
            "    manageAlerts = true\n"
            "    timeInterval = \"{0}s\"\n"
            "    exemplarTraceIdDestinations = [{{\n"
            "      datasourceUid = \"traces\"\n"
            "      name          = \"trace_id\"\n"
            "    }}]\n"
            "    limits = [1, 2.5, -3, null]\n"
            "  }})\n"
            "  name = \"Prometheus {0}\"\n"
            "  type = \"prometheus\"\n"
            "  uid  = \"prom-{0}\"\n"
            "  url  = \"http://prometheus-{0}:9090/\"\n"
            "}}\n",
            i);
        break;
      case 2:
        out += fmt::format(
            "\nresource \"orvane_rule_group\" \"_rules_{0}\" {{\n"
            "  folder_uid       = \"folder-{0}\"\n"
            "  interval_seconds = 60\n"
            "  name             = \"group {0}\"\n"
            "  org_id           = \"1\"\n"
            "  rule {{\n"
            "    annotations = {{\n"
            "      summary = \"Disk {{{{ $labels.instance }}}} is almost full\"\n"
            "    }}\n"
            "    condition = \"C\"\n"
            "    for       = \"5m\"\n"
            "    labels = {{\n"
            "      severity = \"warning\"\n"
            "    }}\n"
            "    name = \"Disk {0}\"\n"
            "    data {{\n"
            "      datasource_uid = \"prom\"\n"
            "      model          = \"{{\\\"expr\\\":\\\"node_filesystem_avail_bytes < 0.1\\\",\\\"refId\\\":\\\"A\\\"}}\"\n"
            "      ref_id         = \"A\"\n"
            "      relative_time_range {{\n"
            "        from = 600\n"
            "        to   = 0\n"
            "      }}\n"
            "    }}\n"
            "  }}\n"
            "}}\n",
            i);
        break;
      case 3:
        out += fmt::format(
            "\nresource \"orvane_message_template\" \"_tpl_{0}\" {{\n"
            "  name     = \"template {0}\"\n"
            "  org_id   = \"1\"\n"
            "  template = <<EOT\n"
            "{{{{ define \"custom.title.{0}\" }}}}\n"
            "  [{{{{ .Status | toUpper }}}}] $${{literal}} %%{{ raw }}\n"
            "{{{{ end }}}}\n"
            "EOT\n"
            "}}\n",
            i);
        break;
    }
  }
  return out;
}

const std::string& input() {
  static const std::string text = generate(24u << 20);
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    hcl::ParseResult r = hcl::parse(text, "resources.tf");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parse and convert into a JSON value (nlohmann::json).
void BM_ParseAndJSON(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    hcl::ParseResult r = hcl::parse(text, "resources.tf");
    auto j = hcl::toJSON(r.file.body());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What the Terraform JSON output does: parse, convert and write the JSON text.
void BM_ParseAndJSONText(benchmark::State& state) {
  const std::string& text = input();
  hcl::JSONTextOptions options;
  options.unwrapKeys = {"provider", "to"};
  for (auto _ : state) {
    hcl::ParseResult r = hcl::parse(text, "resources.tf");
    auto out = hcl::toJSONText(r.file.body(), options);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The path of the Terraform JSON conversion of a file: the text read from the file is moved
// into the parser (the copy stands outside the timed region), then converted to JSON text.
void BM_ConvertFile(benchmark::State& state) {
  const std::string& text = input();
  hcl::JSONTextOptions options;
  options.unwrapKeys = {"provider", "to"};
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    hcl::ParseResult r = hcl::parse(std::move(copy), "resources.tf");
    auto out = hcl::toJSONText(r.file.body(), options);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Post-processing kind of work: parse, edit every resource block, write the bytes.
void BM_ParseEditBytes(benchmark::State& state) {
  const std::string& text = input();
  const hcl::Traversal folder = hcl::traversal("orvane_folder", {"_f0", "uid"});
  for (auto _ : state) {
    hcl::ParseResult r = hcl::parse(text, "resources.tf");
    for (hcl::Block* b : r.file.body().blocks("resource")) {
      hcl::Body& body = b->body();
      if (hcl::Attribute* a = body.attribute("message"); a && a->exprText() == " null") body.removeAttribute("message");
      body.removeAttribute("overwrite");
      if (body.attribute("folder")) body.setAttributeTraversal("folder", folder);
      if (body.attribute("org_id")) body.setAttributeString("org_id", "2");
    }
    std::string out = r.file.bytes();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Format(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    std::string out = hcl::format(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RoundTrip(benchmark::State& state) {
  const std::string& text = input();
  hcl::ParseResult r = hcl::parse(text, "resources.tf");
  for (auto _ : state) {
    std::string out = r.file.bytes();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Text that is not HCL: one long line of characters the language does not use, one
// diagnostic each, every one placed by line and column.
void BM_ParseDiagnostics(benchmark::State& state) {
  const std::string text = "a = " + std::string(static_cast<std::size_t>(state.range(0)), '@') + "\n";
  for (auto _ : state) {
    hcl::ParseResult r = hcl::parse(text, "invalid.tf");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A long list nested as deep as a configuration may nest, converted to a JSON value.
void BM_DeepListJSON(benchmark::State& state) {
  std::string text = "a = " + std::string(900, '[');
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "1, ";
  text += std::string(900, ']') + "\n";
  hcl::ParseResult r = hcl::parse(text, "deep.tf");
  for (auto _ : state) {
    auto j = hcl::toJSON(r.file.body());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndJSON)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndJSONText)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConvertFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseEditBytes)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Format)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseDiagnostics)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepListJSON)->Arg(20000)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  std::string write;
  std::size_t bytes = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write=", 8) == 0) write = argv[i] + 8;
    else if (std::strncmp(argv[i], "--bytes=", 8) == 0) bytes = std::stoull(argv[i] + 8);
    else argv[kept++] = argv[i];
  }
  argc = kept;
  if (!write.empty()) {
    std::ofstream(write, std::ios::binary) << generate(bytes ? bytes : input().size());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
