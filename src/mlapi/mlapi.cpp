#include "mlapi/mlapi.h"

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json.h"

namespace mlapi {

// ---- durations

namespace {

struct Unit {
  char name[3];
  std::int64_t ms;
};
constexpr std::array<Unit, 7> kUnits{{{"y", 365LL * 86400000},
                                       {"w", 7LL * 86400000},
                                       {"d", 86400000},
                                       {"h", 3600000},
                                       {"m", 60000},
                                       {"s", 1000},
                                       {"ms", 1}}};
constexpr std::int64_t kNanosPerMs = 1000000;

}  // namespace

core::Result<std::int64_t> ParseDuration(std::string_view text) {
  auto bad = [&] { return core::Failf("not a valid duration string: {:?}", std::string(text)); };
  if (text.empty()) return bad();
  if (text == "0") return 0;
  std::int64_t total = 0;
  size_t at = 0;
  size_t last = 0;  // index past the previous unit: units go largest first, once each
  while (at < text.size()) {
    std::int64_t n = 0;
    size_t digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      if (n > (std::int64_t{1} << 50)) return bad();
      n = n * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0) return bad();
    size_t u = last;
    for (; u < kUnits.size(); ++u) {
      std::string_view name = kUnits[u].name;
      // "m" must not take the "m" of "ms".
      if (text.substr(at, name.size()) == name && !(name == "m" && text.substr(at, 2) == "ms")) break;
    }
    if (u == kUnits.size()) return bad();
    at += std::string_view(kUnits[u].name).size();
    if (n > std::numeric_limits<std::int64_t>::max() / kNanosPerMs / kUnits[u].ms) return bad();
    std::int64_t add = n * kUnits[u].ms * kNanosPerMs;
    if (total > std::numeric_limits<std::int64_t>::max() - add) return bad();
    total += add;
    last = u + 1;
  }
  return total;
}

std::string FormatDuration(std::int64_t nanos) {
  std::int64_t ms = nanos / kNanosPerMs;
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  for (size_t i = 0; i < kUnits.size(); ++i) {
    const Unit& u = kUnits[i];
    // Years and weeks only when they divide the value exactly.
    if (i < 2 && ms % u.ms != 0) continue;
    if (ms >= u.ms) {
      out += fmt::format("{}{}", ms / u.ms, u.name);
      ms %= u.ms;
    }
  }
  return out;
}

// ---- JSON coding

namespace {

using orvcom::detail::Read;

core::Status readKey(const JSON& j, const char* key, auto& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  return Read(*it, out);
}

core::Status readUint(const JSON& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return core::Failf("json: cannot unmarshal {} into field {} of type uint64", it->type_name(), key);
  out = it->get<std::uint64_t>();
  return core::Ok();
}

core::Status readObject(const JSON& j, const char* key, JSON& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  if (!it->is_object()) return core::Failf("json: cannot unmarshal {} into field {} of type map", it->type_name(), key);
  out = *it;
  return core::Ok();
}

core::Status readStrings(const JSON& j, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  std::vector<std::string> v;
  if (auto st = Read(*it, v); !st) return st;
  out = std::move(v);
  return core::Ok();
}

core::Status readDuration(const JSON& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Failf("json: cannot unmarshal {} into field {} of type duration", it->type_name(), key);
  auto d = ParseDuration(it->get<std::string>());
  if (!d) return core::Fail(d.error());
  out = *d;
  return core::Ok();
}

core::Status readTextMap(const JSON& j, const char* key, std::optional<std::map<std::string, std::string>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  std::map<std::string, std::string> m;
  if (auto st = Read(*it, m); !st) return st;
  out = std::move(m);
  return core::Ok();
}

core::Status readTime(const JSON& j, const char* key, orvcom::DateTime& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Failf("json: cannot unmarshal {} into field {} of type time", it->type_name(), key);
  auto t = orvcom::DateTime::Parse(it->get<std::string>());
  if (!t) return core::Fail(t.error());
  out = *t;
  return core::Ok();
}

core::Result<JSON> writeTime(const orvcom::DateTime& t) {
  auto s = t.Format();
  if (!s) return core::Fail(s.error());
  return JSON(*s);
}

JSON strings(const std::optional<std::vector<std::string>>& v) { return v ? JSON(*v) : JSON(); }
JSON textMap(const std::optional<std::map<std::string, std::string>>& v) { return v ? JSON(*v) : JSON(); }

// Keys in the records' declared order.
using Ordered = nlohmann::ordered_json;

// The members jobs and outlier detectors share, in their order.
template <typename T>
Ordered metricSourceJSON(const T& v) {
  Ordered o;
  if (!v.ID.empty()) o["id"] = v.ID;
  o["name"] = v.Name;
  o["metric"] = v.Metric;
  o["description"] = v.Description;
  o["orvaneUrl"] = v.OrvaneURL;
  o["datasourceId"] = v.DatasourceID;
  o["datasourceUid"] = v.DatasourceUID;
  o["datasourceType"] = v.DatasourceType;
  return o;
}

Ordered jobJSON(const Job& v) {
  Ordered o = metricSourceJSON(v);
  o["customLabels"] = Ordered(v.CustomLabels);
  o["queryParams"] = Ordered(v.QueryParams);
  o["interval"] = v.Interval;
  o["trainingWindow"] = v.TrainingWindow;
  o["trainingFrequency"] = v.TrainingFrequency;
  o["algorithm"] = v.Algorithm;
  o["hyperParams"] = Ordered(v.HyperParams);
  o["holidays"] = Ordered(strings(v.Holidays));
  return o;
}

core::Result<Ordered> holidayJSON(const Holiday& v) {
  Ordered o;
  if (!v.ID.empty()) o["id"] = v.ID;
  o["name"] = v.Name;
  o["description"] = v.Description;
  if (v.ICalURL) o["iCalUrl"] = *v.ICalURL;
  if (v.ICalTimeZone) o["iCalTimeZone"] = *v.ICalTimeZone;
  if (!v.CustomPeriods.empty()) {
    Ordered list = Ordered::array();
    for (const auto& p : v.CustomPeriods) {
      auto start = writeTime(p.StartTime);
      if (!start) return core::Fail(start.error());
      auto end = writeTime(p.EndTime);
      if (!end) return core::Fail(end.error());
      list.push_back(Ordered{{"name", p.Name}, {"startTime", Ordered(*start)}, {"endTime", Ordered(*end)}});
    }
    o["customPeriods"] = std::move(list);
  }
  o["jobs"] = Ordered(strings(v.Jobs));
  return o;
}

Ordered outlierJSON(const OutlierDetector& v) {
  Ordered o = metricSourceJSON(v);
  o["queryParams"] = Ordered(v.QueryParams);
  o["interval"] = v.Interval;
  Ordered a;
  a["name"] = v.Algorithm.Name;
  a["sensitivity"] = v.Algorithm.Sensitivity;
  a["config"] = v.Algorithm.Config ? Ordered{{"epsilon", v.Algorithm.Config->Epsilon}} : Ordered();
  o["algorithm"] = std::move(a);
  return o;
}

Ordered alertJSON(const Alert& v) {
  Ordered o;
  if (!v.ID.empty()) o["id"] = v.ID;
  o["title"] = v.Title;
  if (!v.AnomalyCondition.empty()) o["anomalyCondition"] = v.AnomalyCondition;
  o["for"] = FormatDuration(v.For);
  if (!v.Threshold.empty()) o["threshold"] = v.Threshold;
  o["window"] = FormatDuration(v.Window);
  o["labels"] = Ordered(textMap(v.Labels));
  o["annotations"] = Ordered(textMap(v.Annotations));
  o["noDataConditon"] = v.NoDataState;
  if (!v.SyncError.empty()) o["syncError"] = v.SyncError;
  return o;
}

core::Result<std::string> dump(const Ordered& o) {
  for (const auto& [k, v] : o.items())
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
      return core::Failf("json: unsupported value: {}", v.get<double>());
  return o.dump();
}

core::Status objectOrNull(const JSON& j, const char* what) {
  if (j.is_null() || j.is_object()) return core::Ok();
  return core::Failf("json: cannot unmarshal {} into Go value of type {}", j.type_name(), what);
}

}  // namespace

core::Result<std::string> Encode(const Job& v) { return dump(jobJSON(v)); }
core::Result<std::string> Encode(const Holiday& v) {
  auto o = holidayJSON(v);
  if (!o) return core::Fail(o.error());
  return dump(*o);
}
core::Result<std::string> Encode(const OutlierDetector& v) {
  if (!std::isfinite(v.Algorithm.Sensitivity) || (v.Algorithm.Config && !std::isfinite(v.Algorithm.Config->Epsilon)))
    return core::Failf("json: unsupported value: {}", v.Algorithm.Sensitivity);
  return dump(outlierJSON(v));
}
core::Result<std::string> Encode(const Alert& v) { return dump(alertJSON(v)); }

core::Status Decode(const JSON& j, Job& out) {
  if (auto st = objectOrNull(j, "Job"); !st) return st;
  Job v;
  if (j.is_object()) {
    for (auto st : {readKey(j, "id", v.ID), readKey(j, "name", v.Name), readKey(j, "metric", v.Metric),
                    readKey(j, "description", v.Description), readKey(j, "orvaneUrl", v.OrvaneURL),
                    readUint(j, "datasourceId", v.DatasourceID), readKey(j, "datasourceUid", v.DatasourceUID),
                    readKey(j, "datasourceType", v.DatasourceType), readObject(j, "customLabels", v.CustomLabels),
                    readObject(j, "queryParams", v.QueryParams), readUint(j, "interval", v.Interval),
                    readUint(j, "trainingWindow", v.TrainingWindow),
                    readUint(j, "trainingFrequency", v.TrainingFrequency), readKey(j, "algorithm", v.Algorithm),
                    readObject(j, "hyperParams", v.HyperParams), readStrings(j, "holidays", v.Holidays)})
      if (!st) return st;
  }
  out = std::move(v);
  return core::Ok();
}

core::Status Decode(const JSON& j, Holiday& out) {
  if (auto st = objectOrNull(j, "Holiday"); !st) return st;
  Holiday v;
  if (j.is_object()) {
    for (auto st : {readKey(j, "id", v.ID), readKey(j, "name", v.Name), readKey(j, "description", v.Description),
                    readStrings(j, "jobs", v.Jobs)})
      if (!st) return st;
    for (auto [key, slot] : {std::pair{"iCalUrl", &v.ICalURL}, std::pair{"iCalTimeZone", &v.ICalTimeZone}}) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) {
        std::string s;
        if (auto st = Read(*it, s); !st) return st;
        *slot = std::move(s);
      }
    }
    if (auto it = j.find("customPeriods"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return core::Failf("json: cannot unmarshal {} into field customPeriods", it->type_name());
      for (const auto& e : *it) {
        if (auto st = objectOrNull(e, "CustomPeriod"); !st) return st;
        CustomPeriod p;
        if (e.is_object())
          for (auto st : {readKey(e, "name", p.Name), readTime(e, "startTime", p.StartTime),
                          readTime(e, "endTime", p.EndTime)})
            if (!st) return st;
        v.CustomPeriods.push_back(std::move(p));
      }
    }
  }
  out = std::move(v);
  return core::Ok();
}

core::Status Decode(const JSON& j, OutlierDetector& out) {
  if (auto st = objectOrNull(j, "OutlierDetector"); !st) return st;
  OutlierDetector v;
  if (j.is_object()) {
    for (auto st : {readKey(j, "id", v.ID), readKey(j, "name", v.Name), readKey(j, "metric", v.Metric),
                    readKey(j, "description", v.Description), readKey(j, "orvaneUrl", v.OrvaneURL),
                    readUint(j, "datasourceId", v.DatasourceID), readKey(j, "datasourceUid", v.DatasourceUID),
                    readKey(j, "datasourceType", v.DatasourceType), readObject(j, "queryParams", v.QueryParams),
                    readUint(j, "interval", v.Interval)})
      if (!st) return st;
    if (auto it = j.find("algorithm"); it != j.end() && !it->is_null()) {
      if (auto st = objectOrNull(*it, "OutlierAlgorithm"); !st) return st;
      for (auto st : {readKey(*it, "name", v.Algorithm.Name), readKey(*it, "sensitivity", v.Algorithm.Sensitivity)})
        if (!st) return st;
      if (auto c = it->find("config"); c != it->end() && !c->is_null()) {
        if (auto st = objectOrNull(*c, "OutlierAlgorithmConfig"); !st) return st;
        OutlierAlgorithmConfig cfg;
        if (auto st = readKey(*c, "epsilon", cfg.Epsilon); !st) return st;
        v.Algorithm.Config = cfg;
      }
    }
  }
  out = std::move(v);
  return core::Ok();
}

core::Status Decode(const JSON& j, Alert& out) {
  if (auto st = objectOrNull(j, "Alert"); !st) return st;
  Alert v;
  if (j.is_object()) {
    for (auto st : {readKey(j, "id", v.ID), readKey(j, "title", v.Title), readDuration(j, "for", v.For),
                    readKey(j, "threshold", v.Threshold), readDuration(j, "window", v.Window),
                    readTextMap(j, "labels", v.Labels), readTextMap(j, "annotations", v.Annotations),
                    readKey(j, "syncError", v.SyncError)})
      if (!st) return st;
    if (auto it = j.find("anomalyCondition"); it != j.end()) {
      if (auto st = Read(*it, v.AnomalyCondition); !st) return st;
      if (v.AnomalyCondition != "any" && v.AnomalyCondition != "low" && v.AnomalyCondition != "high")
        return core::Failf("unrecognized anomalyCondition: {}", v.AnomalyCondition);
    }
    if (auto it = j.find("noDataConditon"); it != j.end()) {
      if (auto st = Read(*it, v.NoDataState); !st) return st;
      if (!v.NoDataState.empty() && v.NoDataState != "OK" && v.NoDataState != "NoData" && v.NoDataState != "Alerting")
        return core::Failf("unrecognized noDataState: {}", v.NoDataState);
    }
  }
  out = std::move(v);
  return core::Ok();
}

}  // namespace mlapi
