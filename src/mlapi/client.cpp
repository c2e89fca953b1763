// The operation table and the one request path every operation runs through.
#include <fmt/format.h>

#include "common/catalogue.h"
#include "core/decode_error.h"
#include "core/limits.h"
#include "http/http.h"
#include "mlapi/mlapi.h"
#include "runtime/dataresponse.h"
#include "runtime/records.h"

namespace mlapi {

// One row of the table below: request() joins the path to the client's base URL and fills its
// holes from left to right.
struct Client::Operation {
  std::string_view method;
  std::string_view path;  // "{}" holds one identifier segment
  bool decode = true;     // the answer's envelope is read
};

namespace {

using Op = Client::Operation;

// The identifiers a method passes must agree in number and order with the "{}" holes of its row.
// Nothing checks this: a missing identifier becomes an empty segment and a surplus one is ignored.
constexpr Op kNewJob{"POST", "/manage/api/v1/jobs"};
constexpr Op kJobs{"GET", "/manage/api/v1/jobs"};
constexpr Op kJob{"GET", "/manage/api/v1/jobs/{}"};
constexpr Op kUpdateJob{"POST", "/manage/api/v1/jobs/{}"};
constexpr Op kDeleteJob{"DELETE", "/manage/api/v1/jobs/{}", false};
constexpr Op kLinkHolidays{"PUT", "/manage/api/v1/jobs/{}/holidays"};
constexpr Op kForecast{"POST", "/predict/api/v1/forecast"};
constexpr Op kNewHoliday{"POST", "/manage/api/v1/holidays"};
constexpr Op kHolidays{"GET", "/manage/api/v1/holidays"};
constexpr Op kHoliday{"GET", "/manage/api/v1/holidays/{}"};
constexpr Op kUpdateHoliday{"POST", "/manage/api/v1/holidays/{}"};
constexpr Op kDeleteHoliday{"DELETE", "/manage/api/v1/holidays/{}", false};
constexpr Op kNewOutlier{"POST", "/manage/api/v1/outliers"};
constexpr Op kOutliers{"GET", "/manage/api/v1/outliers"};
constexpr Op kOutlier{"GET", "/manage/api/v1/outliers/{}"};
constexpr Op kUpdateOutlier{"POST", "/manage/api/v1/outliers/{}"};
constexpr Op kDeleteOutlier{"DELETE", "/manage/api/v1/outliers/{}", false};
// Alert rows with two holes take the owner's identifier first, then the alert's.
constexpr Op kNewJobAlert{"POST", "/manage/api/v1/jobs/{}/alerts"};
constexpr Op kJobAlerts{"GET", "/manage/api/v1/jobs/{}/alerts"};
constexpr Op kJobAlert{"GET", "/manage/api/v1/jobs/{}/alerts/{}"};
constexpr Op kUpdateJobAlert{"POST", "/manage/api/v1/jobs/{}/alerts/{}"};
constexpr Op kDeleteJobAlert{"DELETE", "/manage/api/v1/jobs/{}/alerts/{}", false};
constexpr Op kNewOutlierAlert{"POST", "/manage/api/v1/outliers/{}/alerts"};
constexpr Op kOutlierAlerts{"GET", "/manage/api/v1/outliers/{}/alerts"};
constexpr Op kOutlierAlert{"GET", "/manage/api/v1/outliers/{}/alerts/{}"};
constexpr Op kUpdateOutlierAlert{"POST", "/manage/api/v1/outliers/{}/alerts/{}"};
constexpr Op kDeleteOutlierAlert{"DELETE", "/manage/api/v1/outliers/{}/alerts/{}", false};

// One path segment: unreserved bytes kept, everything else escaped; a
// segment of dots alone has its dots escaped too.
std::string segment(std::string_view id) {
  // "a/b c" becomes "a%2Fb%20c", so an identifier cannot add path levels. ".." becomes "%2E%2E",
  // since a plain dot segment could be resolved away as a step up; "v1.2" keeps its dot.
  const bool dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 would be as plain char.
  for (unsigned char c : id) {
    if (!dots && (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Repeated slashes collapsed, "." and ".." resolved, no trailing slash.
std::string normalisePath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  // "/a//b/../c/" gives "/a/c", while "" and "/" both give "". The result can therefore be put
  // straight before an operation path, which brings its own leading slash.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (auto p : parts) out += "/" + std::string(p);
  return out;
}

// Works on its own copy: the caller's record keeps its ID, which the update methods still need for
// the path.
template <typename T>
T withoutID(T v) {
  v.ID.clear();
  return v;
}

// Single records go straight to their own Decode. For a list, overload resolution picks the more
// specialised vector version below.
template <typename T>
core::Status decodeData(const JSON& data, T& out) {
  return Decode(data, out);
}
template <typename T>
core::Status decodeData(const JSON& data, std::vector<T>& out) {
  // A null list counts as an empty one and is no error.
  if (data.is_null()) return core::Ok();
  if (!data.is_array()) return core::Fail(core::DecodeTypeError("responseWrapper.data", data, "an array"));
  std::vector<T> v;
  for (const auto& e : data) {
    T item;
    // One bad element fails the whole list; out is assigned only after all of them decoded, so it
    // never holds a partial result.
    if (auto st = Decode(e, item); !st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return core::Ok();
}

}  // namespace

// Builds a client whose settings are fixed up once, so that request() can rely on them: a
// transport is present, the retry count is not negative and the base path has no trailing slash. A
// URL that does not parse, or lacks scheme or host, fails here before any request.
core::Result<std::shared_ptr<Client>> Client::New(const std::string& baseURL, Config cfg) {
  auto u = common::ParsedURL::Parse(baseURL);
  if (!u) return core::Fail(u.error());
  if (u->scheme.empty() || u->host.empty())
    return core::Failf("parse {:?}: the machine-learning base URL needs a scheme and a host", baseURL);
  std::shared_ptr<Client> c(new Client());
  c->origin_ = u->scheme + "://" + u->host;
  c->basePath_ = normalisePath(u->path);
  // A bearer token wins over basic credentials. With neither, authorization_ stays empty and
  // request() sends no such header.
  if (!cfg.BearerToken.empty()) {
    c->authorization_ = "Bearer " + cfg.BearerToken;
  } else if (cfg.BasicAuth) {
    // A missing password is encoded as an empty one; the colon stays, as the Basic scheme
    // requires.
    c->authorization_ =
        "Basic " + transport::Base64Encode(cfg.BasicAuth->Username + ":" + cfg.BasicAuth->Password.value_or(""));
  }
  if (!cfg.Client) {
    transport::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    cfg.Client = std::make_shared<transport::HTTPClient>(std::move(o));
  }
  // request() reads its last outcome without asking whether there was one, so its loop must run at
  // least once. A negative count would break that.
  if (cfg.NumRetries < 0) cfg.NumRetries = 0;
  c->config_ = std::move(cfg);
  return c;
}

// The shared send path: fills in the URL, repeats on transport errors, 429 and 5xx, and returns
// the raw body of an answer below 400. Decoding is left to the caller, which is why call(), send()
// and ForecastJob can all use it.
core::Result<std::string> Client::request(const core::Context& ctx, const Operation& op,
                                          const std::vector<std::string>& ids,
                                          const std::optional<std::string>& body) const {
  std::string path;
  size_t next = 0;
  // For "/manage/api/v1/jobs/{}/alerts" with "7", the first round appends the text up to the hole
  // and then "7". The second finds no hole, appends "/alerts" and moves at beyond the end, which
  // stops the loop.
  for (size_t at = 0; at < op.path.size();) {
    size_t hole = op.path.find("{}", at);
    if (hole == std::string_view::npos) hole = op.path.size();
    path.append(op.path.substr(at, hole - at));
    if (hole < op.path.size()) path += segment(next < ids.size() ? ids[next++] : std::string());
    at = hole + 2;
  }
  const std::string url = origin_ + basePath_ + path;

  std::optional<core::Result<transport::Response>> last;
  for (std::int64_t attempt = 0; attempt <= config_.NumRetries; ++attempt) {
    // Built afresh for each attempt, so changes a transport makes to the request, such as added
    // headers, do not pile up over the repeats.
    transport::Request req;
    req.method = std::string(op.method);
    req.url = url;
    // GET and DELETE go out without a body; the other methods send an empty one when none was
    // given.
    if (op.method != "GET" && op.method != "DELETE") req.body = body.value_or("");
    if (!authorization_.empty()) req.headers.Set("Authorization", authorization_);
    req.headers.Set("Content-Type", "application/json");
    // The pause ends with the context; the call then fails with its error.
    if (attempt > 0 && !ctx.SleepFor(config_.RetryPause)) return core::Fail(*ctx.Err());
    // This also covers the first attempt: with a context that has already ended, nothing is sent.
    if (auto err = ctx.Err()) return core::Fail(*err);
    last = config_.Client->RoundTrip(ctx, req);
    // Any other status settles the call, so a 404 is not repeated. With NumRetries 2 a steady 503
    // is requested three times.
    if (*last && (*last)->status < 500 && (*last)->status != 429) break;
  }
  // Only the final attempt counts: a 503 followed by a connection error reports the connection
  // error.
  if (!*last) return core::Fail(last->error());
  const transport::Response& resp = **last;
  // The error carries status and body as data besides the text, so callers need not parse the
  // message.
  if (resp.status >= 400)
    return core::Fail(core::Error(fmt::format("status: {}, body: {}", resp.status, resp.body)).SetHTTP(resp.status, resp.body));
  return resp.body;
}

// Sends, then unwraps the {"data": ...} envelope into T. A null answer, or an object without
// "data", yields a default T instead of an error; any other JSON kind fails.
template <typename T>
core::Result<T> Client::call(const core::Context& ctx, const Operation& op, const std::vector<std::string>& ids,
                             const std::optional<std::string>& body) const {
  auto text = request(ctx, op, ids, body);
  if (!text) return core::Fail(text.error());
  auto j = orvcom::detail::Parse(*text, "machine-learning answer");
  if (!j) return core::Fail(j.error());
  if (!j->is_object() && !j->is_null())
    return core::Fail(core::DecodeTypeError("responseWrapper", *j, "an object"));
  T out{};
  if (j->is_object())
    if (auto it = j->find("data"); it != j->end())
      if (auto st = decodeData(*it, out); !st) return core::Fail(st.error());
  return out;
}

namespace {
// Returns the encoded text in the optional form call() takes for its body. On failure the result
// is empty and the reason is in err.
template <typename T>
std::optional<std::string> bodyOf(const T& v, core::Error& err) {
  auto e = Encode(v);
  if (!e) {
    err = e.error();
    return std::nullopt;
  }
  return *e;
}
}  // namespace

// For operations where only the outcome matters: the answer's text is dropped unparsed, so an
// empty body counts as success.
core::Status Client::send(const core::Context& ctx, const Operation& op, const std::vector<std::string>& ids) const {
  auto r = request(ctx, op, ids, {});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// Each operation: encode its record (nothing is sent when that fails), then
// send and decode through the shared path.
#define MLAPI_WITH_BODY(record, ...)                       \
  core::Error encodeErr("");                               \
  auto body = bodyOf(record, encodeErr);                   \
  if (!body) return core::Fail(encodeErr);                 \
  return __VA_ARGS__;

// The body handed to call() is the variable the macro declares; the macro also supplies the return
// statement, so nothing can follow it here.
core::Result<Job> Client::NewJob(const core::Context& ctx, const Job& job) const {
  MLAPI_WITH_BODY(job, call<Job>(ctx, kNewJob, {}, body))
}
core::Result<std::vector<Job>> Client::Jobs(const core::Context& ctx) const {
  return call<std::vector<Job>>(ctx, kJobs, {}, {});
}
core::Result<Job> Client::GetJob(const core::Context& ctx, const std::string& id) const {
  return call<Job>(ctx, kJob, {id}, {});
}
// The identifier travels in the path and is cleared in the encoded record. The other update
// methods follow the same split.
core::Result<Job> Client::UpdateJob(const core::Context& ctx, const Job& job) const {
  MLAPI_WITH_BODY(withoutID(job), call<Job>(ctx, kUpdateJob, {job.ID}, body))
}
core::Status Client::DeleteJob(const core::Context& ctx, const std::string& id) const {
  return send(ctx, kDeleteJob, {id});
}
core::Result<Job> Client::LinkHolidaysToJob(const core::Context& ctx, const std::string& id,
                                            const std::vector<std::string>& holidays) const {
  // The record serves only as a carrier for the holiday list; its other fields keep their
  // defaults, and the job is named by the path.
  Job job;
  job.Holidays = holidays;
  MLAPI_WITH_BODY(job, call<Job>(ctx, kLinkHolidays, {id}, body))
}

// Does not go through call(), because that parses into a JSON type which sorts its keys and would
// put "data" ahead of "schema" inside the frames.
core::Result<backend::QueryDataResponse> Client::ForecastJob(const core::Context& ctx,
                                                             const ForecastRequest& req) const {
  auto body = Encode(req);
  if (!body) return core::Fail(body.error());
  auto text = request(ctx, kForecast, {}, *body);
  if (!text) return core::Fail(text.error());
  // The nesting depth is checked on the raw text, before the parser builds a tree from it.
  if (auto st = core::CheckJSONDepth(*text, "machine-learning answer"); !st) return core::Fail(st.error());
  // Frame JSON is read in member order ("schema" before "data"): keep the answer's order.
  const auto j = nlohmann::ordered_json::parse(text->begin(), text->end(), nullptr, false);
  if (j.is_discarded()) return core::Fail(core::Error("invalid JSON in machine-learning answer"));
  backend::QueryDataResponse out;
  // With "data" absent or null the response stays empty and the call succeeds. Otherwise only that
  // member is written out again, in its original key order, for the frame reader.
  if (j.is_object())
    if (auto it = j.find("data"); it != j.end() && !it->is_null())
      if (auto st = backend::UnmarshalQueryDataResponseJSON(it->dump(), out); !st) return core::Fail(st.error());
  return out;
}

core::Result<Holiday> Client::NewHoliday(const core::Context& ctx, const Holiday& h) const {
  MLAPI_WITH_BODY(h, call<Holiday>(ctx, kNewHoliday, {}, body))
}
core::Result<std::vector<Holiday>> Client::Holidays(const core::Context& ctx) const {
  return call<std::vector<Holiday>>(ctx, kHolidays, {}, {});
}
core::Result<Holiday> Client::GetHoliday(const core::Context& ctx, const std::string& id) const {
  return call<Holiday>(ctx, kHoliday, {id}, {});
}
core::Result<Holiday> Client::UpdateHoliday(const core::Context& ctx, const Holiday& h) const {
  MLAPI_WITH_BODY(withoutID(h), call<Holiday>(ctx, kUpdateHoliday, {h.ID}, body))
}
core::Status Client::DeleteHoliday(const core::Context& ctx, const std::string& id) const {
  return send(ctx, kDeleteHoliday, {id});
}

core::Result<OutlierDetector> Client::NewOutlierDetector(const core::Context& ctx, const OutlierDetector& d) const {
  MLAPI_WITH_BODY(d, call<OutlierDetector>(ctx, kNewOutlier, {}, body))
}
core::Result<std::vector<OutlierDetector>> Client::OutlierDetectors(const core::Context& ctx) const {
  return call<std::vector<OutlierDetector>>(ctx, kOutliers, {}, {});
}
core::Result<OutlierDetector> Client::GetOutlierDetector(const core::Context& ctx, const std::string& id) const {
  return call<OutlierDetector>(ctx, kOutlier, {id}, {});
}
core::Result<OutlierDetector> Client::UpdateOutlierDetector(const core::Context& ctx,
                                                            const OutlierDetector& d) const {
  MLAPI_WITH_BODY(withoutID(d), call<OutlierDetector>(ctx, kUpdateOutlier, {d.ID}, body))
}
core::Status Client::DeleteOutlierDetector(const core::Context& ctx, const std::string& id) const {
  return send(ctx, kDeleteOutlier, {id});
}

// Job alerts and outlier alerts share the Alert record; just the table row decides which kind of
// owner the identifier refers to.
core::Result<Alert> Client::NewJobAlert(const core::Context& ctx, const std::string& jobID, const Alert& a) const {
  MLAPI_WITH_BODY(a, call<Alert>(ctx, kNewJobAlert, {jobID}, body))
}
core::Result<std::vector<Alert>> Client::JobAlerts(const core::Context& ctx, const std::string& jobID) const {
  return call<std::vector<Alert>>(ctx, kJobAlerts, {jobID}, {});
}
core::Result<Alert> Client::JobAlert(const core::Context& ctx, const std::string& jobID, const std::string& id) const {
  return call<Alert>(ctx, kJobAlert, {jobID, id}, {});
}
core::Result<Alert> Client::UpdateJobAlert(const core::Context& ctx, const std::string& jobID, const Alert& a) const {
  // Both identifiers are plain strings, so swapping them would compile and address the wrong
  // resource: owner first, then alert.
  MLAPI_WITH_BODY(withoutID(a), call<Alert>(ctx, kUpdateJobAlert, {jobID, a.ID}, body))
}
core::Status Client::DeleteJobAlert(const core::Context& ctx, const std::string& jobID, const std::string& id) const {
  return send(ctx, kDeleteJobAlert, {jobID, id});
}
core::Result<Alert> Client::NewOutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                            const Alert& a) const {
  MLAPI_WITH_BODY(a, call<Alert>(ctx, kNewOutlierAlert, {outlierID}, body))
}
core::Result<std::vector<Alert>> Client::OutlierAlerts(const core::Context& ctx, const std::string& outlierID) const {
  return call<std::vector<Alert>>(ctx, kOutlierAlerts, {outlierID}, {});
}
core::Result<Alert> Client::OutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                         const std::string& id) const {
  return call<Alert>(ctx, kOutlierAlert, {outlierID, id}, {});
}
// The alert to change is named by a.ID, so that field has to be filled in even though the encoded
// record goes out with it cleared.
core::Result<Alert> Client::UpdateOutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                               const Alert& a) const {
  MLAPI_WITH_BODY(withoutID(a), call<Alert>(ctx, kUpdateOutlierAlert, {outlierID, a.ID}, body))
}
core::Status Client::DeleteOutlierAlert(const core::Context& ctx, const std::string& outlierID,
                                        const std::string& id) const {
  // Success means a status below 400 within the permitted attempts; a 404 for an unknown alert
  // comes back as an error.
  return send(ctx, kDeleteOutlierAlert, {outlierID, id});
}

#undef MLAPI_WITH_BODY

}  // namespace mlapi
