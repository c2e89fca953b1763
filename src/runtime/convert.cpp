/*
 * Copies incoming protocol messages into the runtime's records and writes resource and query
 * responses back into messages. Each request conversion passes its plugin context, or null when
 * the message has none, to the one PluginContext overload, so missing parts are treated alike.
 * Query responses are the involved case: their frames are encoded as Arrow files, and the status
 * is settled from the response and its error.
 */
#include "runtime/convert.h"

#include "data/arrow.h"
#include "data/frame.h"
#include "runtime/dataresponse.h"

#include "backend.pb.h"

namespace backend::convert {
namespace {

std::shared_ptr<const StringMap> Map(const google::protobuf::Map<std::string, std::string>& m) {
  return std::make_shared<const StringMap>(m.begin(), m.end());
}

// Text that doesn't parse gives null just like empty text, so a malformed user agent doesn't fail
// the request and readers must test the pointer.
std::shared_ptr<const UserAgent> ParseUserAgent(const std::string& text) {
  if (text.empty()) return nullptr;
  auto ua = UserAgent::Parse(text);
  if (!ua) return nullptr;
  return std::make_shared<const UserAgent>(*ua);
}

// The three stream messages are separate types with the same getters, so one template serves them.
template <typename Msg>
StreamRequest StreamFromProto(const Msg& msg) {
  StreamRequest r;
  r.PluginContext = FromProto(msg.has_plugincontext() ? &msg.plugincontext() : nullptr);
  r.Path = msg.path();
  r.Data = msg.data();
  return r;
}

}  // namespace

// 1500 gives 1.5 seconds after TimePoint{}; negative values lie before it.
TimePoint TimeFromMillis(int64_t ms) { return TimePoint{} + std::chrono::milliseconds(ms); }

PluginContext FromProto(const pluginv2::PluginContext* msg) {
  PluginContext pc;
  if (!msg) {
    // Set here too, so that OrvaneConfig is non-null on both return paths.
    pc.OrvaneConfig = std::make_shared<const OrvaneCfg>(std::make_shared<const StringMap>());
    return pc;
  }
  pc.OrgID = msg->orgid();
  pc.PluginID = msg->pluginid();
  pc.PluginVersion = msg->pluginversion();
  pc.APIVersion = msg->apiversion();
  // The user, app and data source records are made only when the message has them; ContextJSON,
  // for one, tests the pointers to decide what to write.
  if (msg->has_user()) {
    auto& u = msg->user();
    pc.User = std::make_shared<const User>(User{u.login(), u.name(), u.email(), u.role()});
  }
  if (msg->has_appinstancesettings()) {
    auto& s = msg->appinstancesettings();
    auto a = std::make_shared<AppInstanceSettings>();
    a->JSONData = s.jsondata();
    a->HasJSONData = !s.jsondata().empty();
    a->DecryptedSecureJSONData = Map(s.decryptedsecurejsondata());
    a->Updated = TimeFromMillis(s.lastupdatedms());
    a->APIVersion = s.apiversion();
    pc.AppInstanceSettings = std::move(a);
  }
  if (msg->has_datasourceinstancesettings()) {
    auto& s = msg->datasourceinstancesettings();
    auto d = std::make_shared<DataSourceInstanceSettings>();
    d->ID = s.id();
    d->UID = s.uid();
    // The type comes from the surrounding context's plugin ID, not from the settings message.
    d->Type = msg->pluginid();
    d->Name = s.name();
    d->URL = s.url();
    d->User = s.user();
    d->Database = s.database();
    d->BasicAuthEnabled = s.basicauthenabled();
    d->BasicAuthUser = s.basicauthuser();
    d->JSONData = s.jsondata();
    d->DecryptedSecureJSONData = Map(s.decryptedsecurejsondata());
    d->Updated = TimeFromMillis(s.lastupdatedms());
    d->APIVersion = s.apiversion();
    pc.DataSourceInstanceSettings = std::move(d);
  }
  pc.OrvaneConfig = std::make_shared<const OrvaneCfg>(Map(msg->orvaneconfig()));
  pc.UserAgent = ParseUserAgent(msg->useragent());
  return pc;
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& msg) {
  CallResourceRequest r;
  r.PluginContext = FromProto(msg.has_plugincontext() ? &msg.plugincontext() : nullptr);
  r.Path = msg.path();
  r.Method = msg.method();
  r.URL = msg.url();
  r.Body = msg.body();
  for (auto& [k, v] : msg.headers()) r.Headers[k] = std::vector<std::string>(v.values().begin(), v.values().end());
  return r;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& msg) {
  CheckHealthRequest r;
  r.PluginContext = FromProto(msg.has_plugincontext() ? &msg.plugincontext() : nullptr);
  r.Headers = StringMap(msg.headers().begin(), msg.headers().end());
  return r;
}

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& msg) {
  QueryDataRequest r;
  r.PluginContext = FromProto(msg.has_plugincontext() ? &msg.plugincontext() : nullptr);
  r.Headers = StringMap(msg.headers().begin(), msg.headers().end());
  for (auto& q : msg.queries()) {
    DataQuery d;
    d.RefID = q.refid();
    d.QueryType = q.querytype();
    d.MaxDataPoints = q.maxdatapoints();
    d.Interval = std::chrono::milliseconds(q.intervalms());
    // For a query without a time range the getter returns the default message, so both ends become
    // the epoch.
    d.TimeRange.From = TimeFromMillis(q.timerange().fromepochms());
    d.TimeRange.To = TimeFromMillis(q.timerange().toepochms());
    d.JSON = q.json();
    r.Queries.push_back(std::move(d));
  }
  return r;
}

StreamRequest FromProto(const pluginv2::SubscribeStreamRequest& msg) { return StreamFromProto(msg); }
StreamRequest FromProto(const pluginv2::PublishStreamRequest& msg) { return StreamFromProto(msg); }
StreamRequest FromProto(const pluginv2::RunStreamRequest& msg) { return StreamFromProto(msg); }

namespace {

void headersToProto(const CallResourceResponse& resp, pluginv2::CallResourceResponse& out) {
  out.set_code(resp.Status);
  for (auto& [k, values] : resp.Headers) {
    auto& list = (*out.mutable_headers())[k];
    for (auto& v : values) list.add_values(v);
  }
}

}  // namespace

void ToProto(const CallResourceResponse& resp, pluginv2::CallResourceResponse& out) {
  headersToProto(resp, out);
  out.set_body(resp.Body);
}

// Only the body is moved; the headers are copied by the shared helper, which takes a const
// reference.
void ToProto(CallResourceResponse&& resp, pluginv2::CallResourceResponse& out) {
  headersToProto(resp, out);
  out.set_body(std::move(resp.Body));
}

core::Status ToProto(const QueryDataResponse& resp, pluginv2::QueryDataResponse& out) {
  if (!resp.Responses) return core::Ok();
  for (auto& [ref, r] : *resp.Responses) {
    // The entry exists before its frames are encoded, so a failure leaves out partly filled; use
    // it only on success.
    auto& d = (*out.mutable_responses())[ref];
    if (r.Frames) {
      for (auto& f : *r.Frames) {
        if (!f) return core::Fail(core::Error("frame can not be nil"));
        // The frame is reached through a pointer, so this fills in the caller's own frame although
        // the response is const. It has to come before MarshalArrow for the encoder to see the
        // RefID.
        if (f->RefID.empty()) f->RefID = ref;
      }
      auto files = data::MarshalArrow(*r.Frames);
      if (!files) return core::Fail(files.error());
      for (auto& b : *files) d.add_frames(std::move(b));
    }
    int32_t status = r.Status;
    if (r.Error) {
      d.set_error(r.Error->message());
      // A valid status set by the handler wins; the error supplies one only in its absence.
      if (!StatusIsValid(status)) status = ResponseStatusFromError(*r.Error);
    }
    // Without an error, an unset status of 0 becomes 200, while another invalid number leaves the
    // field unset.
    if (StatusIsValid(status))
      d.set_status(status);
    else if (status == 0)
      d.set_status(200);
    d.set_errorsource(r.ErrorSource);
  }
  return core::Ok();
}

}  // namespace backend::convert
