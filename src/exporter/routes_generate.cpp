/*
 * Answers the two export routes. A generate request is decoded, given a fresh temporary directory
 * and passed to the resource-file exporter when its format begins with "sarkle", or to the
 * Terraform generator otherwise; the files written there are then gathered into one JSON answer.
 * The resource-types route runs no export and filters the catalogues by the App's settings
 * instead. Both routes read the App's configuration without changing it. Each generate request has
 * a directory of its own, whose clean-up object must exist before the export starts and must
 * outlive the reading of the files.
 */
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/catalogue.h"
#include "core/context.h"
#include "core/decode_error.h"
#include "exporter/answer.h"
#include "exporter/app.h"
#include "exporter/routes_export.h"
#include "generate/blocks.h"
#include "generate/catalogue.h"
#include "generate/pipeline.h"
#include "sarkle/orvane/config.h"
#include "sarkle/orvane/export.h"
#include "core/text.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the call
// in the same condition. GCC announces the sanitizer through __SANITIZE_ADDRESS__ instead, which
// handleGenerate checks as well.
#define STOCKWRIGHT_HAS_ASAN 1
#endif
#endif
#ifndef STOCKWRIGHT_HAS_ASAN
#define STOCKWRIGHT_HAS_ASAN 0
#endif

namespace fs = std::filesystem;

namespace plugin {
namespace {

using json = nlohmann::json;

core::Error typeError(const json& v, std::string_view field, std::string_view target) {
  return core::DecodeTypeError(fmt::format("generateRequest.{}", field), v, target);
}

// The temporary directory the process was given.
std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

// Picks a random name and lets mkdir claim it: mkdir fails when the path exists, so two concurrent
// exports cannot both get the same directory. A name already taken leads to another attempt, up to
// 10000, while another error, such as a missing base directory, is returned at once. Mode 0700
// keeps other users out of the exported files.
core::Result<std::string> makeOutputDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  const std::string base = tempDir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fmt::format("{}/generate-{}", base, gen() % 10000000000ULL);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return core::Failf("mkdir {}: {}", path, std::strerror(errno));
  }
  return core::Failf("mkdir {}/generate-*: too many attempts", base);
}

// Removes the export's directory with everything in it when the handler returns, on every
// way out, and so before the answer leaves: the adapter sends it once the handler is done.
struct OutputDirCleanup {
  // Held by reference, so the logger must outlive this object; the path is a copy of its own.
  const backend::Logger& logger;
  std::string dir;
  ~OutputDirCleanup() {
    logger.Debug("deleting generate tmp directory");
    // With an error code, a failed removal is reported here and logged. A filesystem exception
    // leaving the destructor would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) logger.Error(fmt::format("unlinkat {}: {}", dir, ec.message()));
  }
};

void writeJSON(backend::ResponseWriter& w, const std::string& body) {
  w.Header()["Content-Type"] = {"application/json"};
  w.WriteHeader(200);
  w.Write(body);
}

const char* errorTypeName(const core::Error& e) {
  return generate::IsNonCriticalError(e) ? "*generate.NonCriticalError" : "*core.Error";
}

std::string join(const std::vector<core::Error>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "\n";
    out += errors[i].message();
  }
  return out;
}

sarkle::orvane::ExportRequest sarkleRequest(const App& app, const generateRequest& req, const std::string& dir) {
  const Config& c = app.config();
  sarkle::orvane::ExportRequest er;
  er.Server = sarkle::orvane::NewOrvaneConfig(c.JSONData.OrvaneURL, c.SecureJSONData.OrvaneAuth);
  // The URL and the token are passed on together: without a token the section stays unset, even if
  // a URL is configured.
  if (!c.SecureJSONData.SMToken.empty()) {
    sarkle::SyntheticMonitoringConfig sm;
    sm.URL = c.JSONData.SMURL;
    sm.AccessToken = c.SecureJSONData.SMToken;
    er.SyntheticMonitoring = std::move(sm);
  }
  er.OutputFormat = req.OutputFormat;
  er.Targets = req.OnlyResources;
  er.Dir = dir;
  return er;
}

generate::Config generationConfig(const App& app, const generateRequest& req, const std::string& dir) {
  const Config& c = app.config();
  generate::Config cfg;
  cfg.IncludeResources = req.OnlyResources;
  cfg.OutputDir = dir;
  cfg.Clobber = true;
  cfg.OutputCredentials = false;
  std::string_view format = req.OutputFormat;
  // The prefix is 10 characters long, so "terraform-json" becomes "json"; a format without it is
  // passed on unchanged.
  if (format.starts_with("terraform-")) format.remove_prefix(10);
  cfg.Format = std::string(format);
  cfg.ProviderVersion = ">=3.0";
  cfg.TerraformInstallConfig.InstallDir = app.tf_install_dir();
  // Exactly "cloud" selects the cloud settings. Every other target, the empty one included, takes
  // the server branch, so one of the two sections is filled and the other stays unset.
  if (req.Target == "cloud") {
    auto cloud = std::make_shared<generate::CloudConfig>();
    cloud->AccessPolicyToken = c.SecureJSONData.CloudAccessPolicyToken;
    cloud->Org = c.JSONData.CloudOrg;
    cfg.Cloud = std::move(cloud);
  } else {
    auto o = std::make_shared<generate::OrvaneConfig>();
    o->URL = c.JSONData.OrvaneURL;
    o->Auth = c.SecureJSONData.OrvaneAuth;
    o->IsOrvaneCloudStack = c.JSONData.OrvaneIsCloudStack;
    if (!c.SecureJSONData.SMToken.empty()) {
      o->SMURL = c.JSONData.SMURL;
      o->SMAccessToken = c.SecureJSONData.SMToken;
    }
    if (!c.SecureJSONData.RotavoToken.empty()) {
      o->RotavoURL = c.JSONData.RotavoURL;
      o->RotavoAccessToken = c.SecureJSONData.RotavoToken;
    }
    cfg.Orvane = std::move(o);
  }
  return cfg;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may make the string grow beyond it.
  out.reserve(s.size() + 2);
  appendJSONString(out, s);
  return out;
}

// Parses the first JSON value and copies the known fields into a request whose defaults are empty.
// Parse errors and wrong types come back as errors, which handleGenerate answers with 400.
core::Result<generateRequest> decodeGenerateRequest(std::string_view body) {
  json doc;
  std::istringstream in{std::string(body)};
  try {
    in >> doc;
  } catch (const json::exception& e) {
    return core::Failf("{}", e.what());
  }
  generateRequest req;
  // A body of "null" is accepted and gives the same empty request as "{}".
  if (doc.is_null()) return req;
  if (!doc.is_object())
    return core::Fail(core::DecodeTypeError("generateRequest", doc, "an object"));
  static constexpr std::string_view keys[] = {"target", "outputFormat", "onlyResources"};
  // The parsed object iterates in byte order of its keys, so among spellings of one key the last
  // in that order wins: {"TARGET":"a","target":"b"} gives "b", whichever was written first.
  for (auto& [key, value] : doc.items()) {
    std::string_view field;
    for (auto k : keys)
      if (key == k) field = k;
    if (field.empty())
      for (auto k : keys)
        if (core::EqualFold(key, k)) field = k;
    // A null value leaves the field as it was, instead of clearing it or failing.
    if (field.empty() || value.is_null()) continue;
    if (field == "onlyResources") {
      if (!value.is_array()) return core::Fail(typeError(value, field, "a list of texts"));
      std::vector<std::string> list;
      for (auto& item : value) {
        // A null inside the list is kept as an empty string, so [null,"x"] gives two entries.
        if (item.is_null()) {
          list.emplace_back();
          continue;
        }
        if (!item.is_string()) return core::Fail(typeError(item, field, "a text"));
        list.push_back(item.get<std::string>());
      }
      // The list is replaced as a whole, so a second spelling of the key does not append to the
      // first.
      req.OnlyResources = std::move(list);
      continue;
    }
    if (!value.is_string()) return core::Fail(typeError(value, field, "a text"));
    (field == "target" ? req.Target : req.OutputFormat) = value.get<std::string>();
  }
  return req;
}

std::string encodeGenerateResponse(const std::optional<std::vector<generatedFile>>& files,
                                   const std::vector<std::string>& warnings) {
  std::string out = "{\"files\":";
  // No list at all is written as null, while a list without entries is written as [].
  if (!files) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (i) out += ',';
      out += "{\"name\":";
      appendJSONString(out, (*files)[i].Name);
      out += ",\"content\":";
      appendJSONString(out, (*files)[i].Content);
      out += '}';
    }
    out += ']';
  }
  if (!warnings.empty()) {
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i) out += ',';
      appendJSONString(out, warnings[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

std::string encodeResourceTypesResponse(const std::vector<resource>& resources) {
  if (resources.empty()) return "{\"resources\":null}\n";
  std::string out = "{\"resources\":[";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":" + jsonString(resources[i].Name) + ",\"category\":" + jsonString(resources[i].Category) + "}";
  }
  out += "]}\n";
  return out;
}

core::Result<std::vector<generatedFile>> directoryToGeneratedFiles(const App& app, const std::string& dir) {
  std::vector<generatedFile> files;
  // The callback may change the content it is handed, so it moves the text out instead of copying
  // it.
  auto st = forEachGeneratedFile(app, dir, [&](const std::string& name, std::string& content) {
    files.push_back({name, std::move(content)});
  });
  if (!st) return core::Fail(st.error());
  return files;
}

// For a "sarkle" format the kinds come from that exporter and the target is ignored. Otherwise the
// catalogue is filtered: the cloud target takes its own category, and other targets take what the
// configured credentials and stack type allow. Categories are filled in just for the catalogue
// entries of a non-cloud target.
std::vector<resource> resourceTypes(const App& app, std::string_view outputFormat, std::string_view target) {
  const Config& c = app.config();
  std::vector<resource> out;
  if (outputFormat.starts_with("sarkle")) {
    for (auto& kind : sarkle::orvane::ExportKinds(!c.SecureJSONData.SMToken.empty())) out.push_back({kind, ""});
  } else {
    const bool cloud = target == "cloud";
    // A colon marks user-and-password authentication, as in "user:pass"; without one the value is
    // treated as a token, and the organisation and user types below are left out.
    const bool basic = c.SecureJSONData.OrvaneAuth.find(':') != std::string::npos;
    for (const auto& r : generate::AllResources()) {
      // Entries without a listing function are not offered.
      if (!r->ListIDsFunc) continue;
      const std::string& cat = r->Category;
      if (cloud) {
        if (cat == common::CategoryCloud) out.push_back({r->Name, ""});
        continue;
      }
      bool taken;
      // The order of the tests matters: a category with a condition of its own is settled first,
      // and the authentication test then applies to the remaining ones.
      if (cat == common::CategoryCloud) taken = false;
      else if (cat == common::CategorySLO || cat == common::CategoryMachineLearning)
        taken = c.JSONData.OrvaneIsCloudStack;
      else if (cat == common::CategoryRotavo) taken = !c.SecureJSONData.RotavoToken.empty();
      else if (cat == common::CategorySyntheticMonitoring) taken = !c.SecureJSONData.SMToken.empty();
      else if (!basic)
        taken = r->Name != "orvane_organization" && r->Name != "orvane_organization_preferences" &&
                r->Name != "orvane_user";
      else taken = true;
      if (taken) out.push_back({r->Name, cat});
    }
  }
  // Entries of equal name keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const resource& a, const resource& b) { return a.Name < b.Name; });
  return out;
}

generationOutcome sortGenerationErrors(const App& app, const std::vector<core::Error>& errors) {
  generationOutcome out;
  for (const auto& e : errors) {
    app.logger().Error(fmt::format("error {} ({})", e.message(), errorTypeName(e)));
    if (!generate::IsNonCriticalError(e)) {
      // The text is joined from the whole list, later errors included. For a non-critical A, a
      // critical B and a non-critical C, the loop stops at B, the failure holds A, B and C, and
      // the warning collected from A is dropped.
      out.failure = join(errors);
      out.warnings.clear();
      return out;
    }
    out.warnings.push_back(e.message());
  }
  return out;
}

// Checks the method and body before touching the disk, so a refused request leaves no directory
// behind. Request errors answer 400 or 405; failures to make the directory, to export or to build
// the answer are 500.
void handleGenerate(const App& app, backend::ResponseWriter& w, const backend::HTTPRequest& r) {
  const backend::Logger& log = app.logger();
  if (r.Method != "POST") return backend::HTTPError(w, "method not allowed", 405);
  if (!r.Body) return backend::HTTPError(w, "empty request body", 400);
  auto req = decodeGenerateRequest(*r.Body);
  if (!req) {
    log.Error(req.error().message());
    return backend::HTTPError(w, req.error().message(), 400);
  }
  auto dir = makeOutputDir();
  if (!dir) {
    log.Error(dir.error().message());
    return backend::HTTPError(w, dir.error().message(), 500);
  }
  // Must come straight after the directory is made, since each later return relies on it for the
  // removal.
  OutputDirCleanup cleanup{log, *dir};

  std::vector<std::string> warnings;
  if (req->OutputFormat.starts_with("sarkle")) {
    auto st = sarkle::orvane::Export(r.ctx, sarkleRequest(app, *req, *dir), std::cerr);
    if (!st) {
      log.Error(st.error().message());
      return backend::HTTPError(w, st.error().message(), 500);
    }
  } else {
    generate::Config cfg = generationConfig(app, *req, *dir);
    generate::GenerationResult result = generate::Generate(r.ctx, cfg);
    auto outcome = sortGenerationErrors(app, result.Errors);
    if (outcome.failure) return backend::HTTPError(w, *outcome.failure, 500);
    warnings = std::move(outcome.warnings);
  }

  // What the export freed goes back to the system before the answer takes its room.
  // Not under AddressSanitizer: its heap is its own, and trimming glibc's unused arenas
  // while other exports run has crashed inside glibc.
#if !defined(__SANITIZE_ADDRESS__) && !STOCKWRIGHT_HAS_ASAN
  ::malloc_trim(0);
#endif
  // The body is built in full before the status is written, so a failure while reading the files
  // can still be answered with 500.
  std::string body;
  // Each file goes as soon as the answer holds it; the clean-up removes the rest.
  if (auto st = appendGenerateAnswer(body, app, *dir, warnings, RemoveAnswered::kYes); !st) {
    log.Error(st.error().message());
    return backend::HTTPError(w, st.error().message(), 500);
  }
  w.Header()["Content-Type"] = {"application/json"};
  w.WriteHeader(200);
  w.WriteBuffer(std::move(body));
}

void handleResourceTypes(const App& app, backend::ResponseWriter& w, const backend::HTTPRequest& r) {
  if (r.Method != "GET") return backend::HTTPError(w, "method not allowed", 405);
  const std::string format = r.QueryValue("outputFormat");
  // The format is required, but the target may be empty and then counts as not "cloud".
  if (format.empty()) return backend::HTTPError(w, "outputFormat query param is required", 400);
  writeJSON(w, encodeResourceTypesResponse(resourceTypes(app, format, r.QueryValue("target"))));
}

void registerExportRoutes(backend::Mux& mux, const App& app) {
  // The handlers keep a bare pointer, so the App must outlive the route table and any request
  // still running.
  const App* a = &app;
  mux.Handle("/generate", [a](backend::ResponseWriter& w, const backend::HTTPRequest& r) { handleGenerate(*a, w, r); });
  mux.Handle("/resource-types",
             [a](backend::ResponseWriter& w, const backend::HTTPRequest& r) { handleResourceTypes(*a, w, r); });
}

}  // namespace plugin
