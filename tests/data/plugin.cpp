// stockwright-data-plugin: a test-only plugin that answers data queries with the
// data responses its queries hold, streams the frames of its request data, and
// answers admission calls with the records their object bytes hold.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "data/frame.h"
#include "data/framejson.h"
#include "runtime/admission.h"
#include "runtime/dataresponse.h"
#include "runtime/log.h"
#include "runtime/serve.h"

namespace {

using nlohmann::json;

// One stateless object serves all three interfaces: it has no fields, so each answer depends only
// on the request passed in, and main can hand the same instance to every handler slot.
class Handler final : public backend::QueryDataHandler,
                      public backend::StreamHandler,
                      public backend::AdmissionHandler {
 public:
  core::Result<backend::QueryDataResponse> QueryData(const core::Context&, const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse out;
    // Responses starts out unset; creating the map here means a request with no queries still gets
    // a present, empty map.
    out.Responses.emplace();
    for (auto& q : req.Queries) {
      auto r = backend::UnmarshalDataResponseJSON(q.JSON);
      // One unreadable query fails the whole call, and the responses already gathered are dropped.
      // If two queries share a RefID, the later response replaces the earlier one.
      if (!r) return core::Fail(r.error());
      (*out.Responses)[q.RefID] = std::move(*r);
    }
    return out;
  }

  core::Result<backend::SubscribeStreamResponse> SubscribeStream(const core::Context&,
                                                                 const backend::SubscribeStreamRequest&) override {
    return backend::SubscribeStreamResponse{.Status = 0};
  }
  core::Result<backend::PublishStreamResponse> PublishStream(const core::Context&,
                                                             const backend::PublishStreamRequest&) override {
    return backend::PublishStreamResponse{};
  }
  core::Status RunStream(const core::Context&, const backend::RunStreamRequest& req,
                         backend::StreamSender& sender) override {
    // The path selects which parts of each frame are sent. Any other path gives 0, which is passed
    // on to SendFrame rather than reported as an error.
    int include = req.Path == "both" ? data::FrameIncludeBoth
                  : req.Path == "data" ? data::FrameIncludeData
                  : req.Path == "schema" ? data::FrameIncludeSchema
                                         : 0;
    data::Frames frames;
    // The whole payload is parsed before the first send, so malformed frame JSON ends the stream
    // with an error and no frames.
    if (auto st = data::UnmarshalFramesJSON(req.Data, frames); !st) return st;
    for (auto& f : frames)
      if (auto st = sender.SendFrame(*f, include); !st) return st;
    // Reached only when every frame went out; a failed send returns at once and leaves the later
    // frames unsent.
    return core::Ok();
  }

  core::Result<backend::ConversionResponse> ConvertObject(const core::Context&,
                                                          const backend::ConversionRequest& req) override {
    auto j = Parse(req.ObjectBytes);
    if (!j) return core::Fail(j.error());
    backend::ConversionResponse r;
    // The default covers only a missing key. A key that is present with a type that cannot be
    // converted makes value() throw, so test records must give "allowed" as a boolean.
    r.Allowed = j->value("allowed", false);
    r.Result = Result(*j);
    r.ObjectBytes = j->value("object_bytes", "");
    return r;
  }
  core::Result<backend::MutationResponse> MutateAdmission(const core::Context&,
                                                          const backend::AdmissionRequest& req) override {
    auto j = Parse(req.ObjectBytes);
    if (!j) return core::Fail(j.error());
    backend::MutationResponse r;
    r.Allowed = j->value("allowed", false);
    r.Result = Result(*j);
    // A record without "warnings" gives an empty list, not an error.
    r.Warnings = j->value("warnings", std::vector<std::string>{});
    r.ObjectBytes = j->value("object_bytes", "");
    return r;
  }
  core::Result<backend::ValidationResponse> ValidateAdmission(const core::Context&,
                                                              const backend::AdmissionRequest& req) override {
    auto j = Parse(req.ObjectBytes);
    if (!j) return core::Fail(j.error());
    backend::ValidationResponse r;
    r.Allowed = j->value("allowed", false);
    r.Result = Result(*j);
    r.Warnings = j->value("warnings", std::vector<std::string>{});
    return r;
  }

 private:
  static core::Result<json> Parse(const std::string& bytes) {
    // Nesting depth is checked on the raw bytes, before the parser builds a tree from them.
    if (auto st = core::CheckJSONDepth(bytes, "admission object"); !st) return core::Fail(st.error());
    // The false argument turns parse exceptions off, so bad text comes back as a discarded value.
    // The next test also refuses valid JSON such as [1], because the callers look up members by
    // key.
    json j = json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return core::Fail(core::Error("object bytes are not a JSON object"));
    return j;
  }
  // Gives nullopt when "result" is missing or not an object, so {"result": null} counts as no
  // result, while {"result": {}} gives a StatusResult of empty strings and code 0.
  static std::optional<backend::StatusResult> Result(const json& j) {
    if (!j.contains("result") || !j["result"].is_object()) return std::nullopt;
    auto& r = j["result"];
    return backend::StatusResult{r.value("status", ""), r.value("message", ""), r.value("reason", ""),
                                 r.value("code", 0)};
  }
};

}  // namespace

int main() {
  auto h = std::make_shared<Handler>();
  backend::ServeOpts opts;
  opts.QueryDataHandler = h;
  opts.StreamHandler = h;
  opts.AdmissionHandler = h;
  // Failure can arrive as a returned status or as an exception; both are logged and end in exit
  // code 1.
  try {
    auto st = backend::Manage("stockwright-data-plugin", opts);
    if (!st) {
      backend::DefaultLogger().Error(st.error().message());
      return 1;
    }
  } catch (const std::exception& e) {
    backend::DefaultLogger().Error(e.what());
    return 1;
  }
  return 0;
}
