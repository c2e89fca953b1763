// The probe, check and tenant operations of the client.
#include "smapi/records.h"

#include <nlohmann/json.hpp>

#include "smapi/json_read.h"
#include "smpb/coding.h"

namespace smapi {
namespace {

using json = nlohmann::json;

// Makes a decoder that fills out from a whole answer object through its ReadJSON. The decoder
// keeps a reference, so out must still exist when call runs it; the callers below pass a local
// that does.
template <typename T>
Decoder into(T& out) {
  return [&out](std::string_view text) -> core::Status {
    auto j = detail::FirstJSON(text);
    if (!j) return core::Fail(j.error());
    return out.ReadJSON(*j);
  };
}

// A JSON null element is dropped; null is the empty list.
template <typename T>
Decoder intoList(std::vector<T>& out) {
  // Appends to out without clearing it, so callers start from an empty vector. Example: [null,
  // {…}] gives one item. If an item fails, those before it stay in out, but the list methods then
  // return only the error.
  return [&out](std::string_view text) -> core::Status {
    auto j = detail::FirstJSON(text);
    if (!j) return core::Fail(j.error());
    if (j->is_null()) return core::Ok();
    if (!j->is_array()) return core::Failf("cannot read a list from a JSON {}", j->type_name());
    for (const auto& e : *j) {
      if (e.is_null()) continue;
      T item;
      if (auto st = item.ReadJSON(e); !st) return st;
      out.push_back(std::move(item));
    }
    return core::Ok();
  };
}

// {"probe": …, "token": base64}
Decoder intoProbeAnswer(synthetic_monitoring::Probe& probe, std::string& token) {
  // The token arrives as base64 text, so it is first read into a local string and stored only once
  // it decodes. The probe is filled earlier and may already be changed when the token turns out to
  // be bad.
  return [&](std::string_view text) -> core::Status {
    std::string encoded;
    auto st = detail::ReadObjectText(text, "probe answer",
                                     {{"probe", [&](const json& v) { return probe.ReadJSON(v); }},
                                      {"token", detail::Text(encoded)}});
    if (!st) return st;
    auto raw = synthetic_monitoring::detail::Base64Decode(encoded);
    if (!raw) return core::Failf("probe answer.token: illegal base64 data");
    token = std::move(*raw);
    return core::Ok();
  };
}

// Keeps a reference to the record and serializes only when invoked. That happens inside call,
// while the caller's argument is still alive.
template <typename T>
Encoder from(const T& record) {
  return [&record] { return record.MarshalJSON(); };
}

}  // namespace

// The answer wraps the probe together with its token, hence intoProbeAnswer instead of into.
core::Result<model::ProbeAddResponse> Client::AddProbe(const core::Context& ctx, const synthetic_monitoring::Probe& probe) {
  model::ProbeAddResponse out;
  if (auto st = call(ctx, Op::AddProbe, std::nullopt, from(probe), intoProbeAnswer(out.Probe, out.Token)); !st)
    return core::Fail(st.error());
  return out;
}

// The id is appended to the table path: 42 gives "/probe/42". The answer is the bare probe,
// without the wrapper that adding one returns.
core::Result<synthetic_monitoring::Probe> Client::GetProbe(const core::Context& ctx, int64_t id) {
  synthetic_monitoring::Probe out;
  if (auto st = call(ctx, Op::GetProbe, id, nullptr, into(out)); !st) return core::Fail(st.error());
  return out;
}

// An answer of null gives an empty vector, not an error.
core::Result<std::vector<synthetic_monitoring::Probe>> Client::ListProbes(const core::Context& ctx) {
  std::vector<synthetic_monitoring::Probe> out;
  if (auto st = call(ctx, Op::ListProbes, std::nullopt, nullptr, intoList(out)); !st) return core::Fail(st.error());
  return out;
}

// No id goes into the path; the service gets the whole probe as the body. The answer has the
// wrapped form, so its token is decoded as well and then dropped, which means a token that is not
// base64 fails the update.
core::Result<synthetic_monitoring::Probe> Client::UpdateProbe(const core::Context& ctx,
                                                              const synthetic_monitoring::Probe& probe) {
  model::ProbeUpdateResponse out;
  if (auto st = call(ctx, Op::UpdateProbe, std::nullopt, from(probe), intoProbeAnswer(out.Probe, out.Token)); !st)
    return core::Fail(st.error());
  return out.Probe;
}

// Sends the same body as UpdateProbe and reads the same answer form; the table row differs only by
// "?reset-token" in the path. The full response is returned because the caller needs the new
// token.
core::Result<model::ProbeUpdateResponse> Client::ResetProbeToken(const core::Context& ctx,
                                                                 const synthetic_monitoring::Probe& probe) {
  model::ProbeUpdateResponse out;
  if (auto st = call(ctx, Op::ResetProbeToken, std::nullopt, from(probe), intoProbeAnswer(out.Probe, out.Token));
      !st)
    return core::Fail(st.error());
  return out;
}

// The answer is decoded only to check its form; msg and probeId are then discarded. A 200 whose
// probeId is, say, a string is therefore reported as a failure, although the service answered with
// success.
core::Status Client::DeleteProbe(const core::Context& ctx, int64_t id) {
  model::ProbeDeleteResponse out;
  return call(ctx, Op::DeleteProbe, id, nullptr, [&](std::string_view text) {
    return detail::ReadObjectText(text, "ProbeDeleteResponse",
                                  {{"msg", detail::Text(out.Msg)}, {"probeId", detail::Int(out.ProbeID)}});
  });
}

// Returns the record as the service sent it back, not the argument, so values filled in by the
// service come from the result.
core::Result<synthetic_monitoring::Check> Client::AddCheck(const core::Context& ctx,
                                                           const synthetic_monitoring::Check& check) {
  synthetic_monitoring::Check out;
  if (auto st = call(ctx, Op::AddCheck, std::nullopt, from(check), into(out)); !st) return core::Fail(st.error());
  return out;
}

// Like GetProbe, the path row ends in "/" and takes the id: 7 gives "/check/7".
core::Result<synthetic_monitoring::Check> Client::GetCheck(const core::Context& ctx, int64_t id) {
  synthetic_monitoring::Check out;
  if (auto st = call(ctx, Op::GetCheck, id, nullptr, into(out)); !st) return core::Fail(st.error());
  return out;
}

// Null elements are skipped, so the vector can be shorter than the JSON array.
core::Result<std::vector<synthetic_monitoring::Check>> Client::ListChecks(const core::Context& ctx) {
  std::vector<synthetic_monitoring::Check> out;
  if (auto st = call(ctx, Op::ListChecks, std::nullopt, nullptr, intoList(out)); !st) return core::Fail(st.error());
  return out;
}

// As with probes, no id is put into the path; the check travels whole in the body.
core::Result<synthetic_monitoring::Check> Client::UpdateCheck(const core::Context& ctx,
                                                              const synthetic_monitoring::Check& check) {
  synthetic_monitoring::Check out;
  if (auto st = call(ctx, Op::UpdateCheck, std::nullopt, from(check), into(out)); !st)
    return core::Fail(st.error());
  return out;
}

// Works as DeleteProbe does, with "checkId" as the id key. A missing key is no failure, since
// ReadObject passes over it.
core::Status Client::DeleteCheck(const core::Context& ctx, int64_t id) {
  model::CheckDeleteResponse out;
  return call(ctx, Op::DeleteCheck, id, nullptr, [&](std::string_view text) {
    return detail::ReadObjectText(text, "CheckDeleteResponse",
                                  {{"msg", detail::Text(out.Msg)}, {"checkId", detail::Int(out.CheckID)}});
  });
}

// Takes no id; the path is fixed, and the request carries just the client's token.
core::Result<synthetic_monitoring::Tenant> Client::GetTenant(const core::Context& ctx) {
  synthetic_monitoring::Tenant out;
  if (auto st = call(ctx, Op::GetTenant, std::nullopt, nullptr, into(out)); !st) return core::Fail(st.error());
  return out;
}

// Posts the whole tenant and returns the one in the answer; the argument is left unchanged.
core::Result<synthetic_monitoring::Tenant> Client::UpdateTenant(const core::Context& ctx,
                                                                const synthetic_monitoring::Tenant& tenant) {
  synthetic_monitoring::Tenant out;
  if (auto st = call(ctx, Op::UpdateTenant, std::nullopt, from(tenant), into(out)); !st)
    return core::Fail(st.error());
  return out;
}

}  // namespace smapi
