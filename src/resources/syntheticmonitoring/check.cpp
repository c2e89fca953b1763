// orvane_synthetic_monitoring_check: the record built from the attributes and
// read back into them, the operations and the plan's one-kind rule.
#include <fmt/format.h>

#include <charconv>

#include "common/helpers.h"
#include "internal.h"
#include "schema/diag.h"
#include "smapi/smapi.h"
#include "smpb/checks.h"

namespace syntheticmonitoring {
namespace {

namespace sm = synthetic_monitoring;
using schema::Value;

// Gives the element of a set that holds at most one block. An empty set yields a shared default
// Value, kept static so the returned reference stays valid after the call. Otherwise the reference
// points into the argument's own list, so the argument must outlive every use of the result.
const Value& firstOf(const Value& set) {
  static const Value none;
  const auto& l = set.AsList();
  return l.empty() ? none : l.front();
}
std::vector<std::string> texts(const Value& v) { return common::SetToStringSlice(v); }
Value textSet(const std::vector<std::string>& v) { return common::StringSliceToSet(v); }
// Wraps a map as a one-element list, the shape firstOf takes apart when building. The read
// functions use it for each nested block that can appear once.
Value one(Value::Map m) { return Value(Value::List{Value(std::move(m))}); }
// An unset value and an empty one both read back as "", so the difference between them is lost
// here.
std::string bytes(const std::optional<std::string>& b) { return b.value_or(""); }

// The value of an enumeration's name exactly as written; no name is refused.
template <typename E>
core::Result<E> byName(const std::string& text, std::string_view attribute) {
  // Tries the values from 0 upwards and compares exactly, case included. Text that matches none of
  // them gives an error quoting the attribute and the text, and that goes for an empty string too
  // unless a value is named so.
  for (int v = 0; v < 64; ++v) {
    const std::string name = sm::String(static_cast<E>(v));
    // A value that has no name prints as its own number, which marks the end of the enumeration:
    // with names for 0 to 8, value 9 prints as "9" and the search stops. A named value beyond such
    // a gap, or from 64 on, is not found.
    if (name == std::to_string(v)) break;
    if (name == text) return static_cast<E>(v);
  }
  return core::Failf("invalid {} {:?}", attribute, text);
}

// "" for an empty identifier (a check still to be created) or one that is no number.
int64_t idNumber(const std::string& id) {
  // Accepts only text that is a decimal number from start to end and fits 64 bits. "42" gives 42,
  // while "", "42x" and an overflowing number all give 0. No error is raised, unlike in
  // checkNumber, because makeCheck also runs before the check has an id.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return ec == std::errc() && end == id.data() + id.size() ? n : 0;
}

// ---- building

std::optional<sm::TLSConfig> buildTLS(const Value& set) {
  // No block means no TLS configuration at all, which is distinct from a block whose fields are
  // all at their defaults: that one still yields a TLSConfig. readTLS keeps the same distinction
  // on the way back.
  if (set.AsList().empty()) return std::nullopt;
  const Value& e = firstOf(set);
  sm::TLSConfig t;
  t.InsecureSkipVerify = e["insecure_skip_verify"].AsBool();
  t.CACert = e["ca_cert"].AsString();
  t.ClientCert = e["client_cert"].AsString();
  t.ClientKey = e["client_key"].AsString();
  t.ServerName = e["server_name"].AsString();
  return t;
}

std::optional<sm::DNSRRValidator> buildValidator(const Value& set) {
  std::optional<sm::DNSRRValidator> out;
  // Every element in turn: the last one listed wins.
  for (const Value& e : set.AsList()) {
    // emplace discards the validator made from the previous element, so patterns of two blocks are
    // never merged. With no elements the result stays unset.
    out.emplace();
    out->FailIfMatchesRegexp = texts(e["fail_if_matches_regexp"]);
    out->FailIfNotMatchesRegexp = texts(e["fail_if_not_matches_regexp"]);
  }
  return out;
}

std::vector<sm::HeaderMatch> buildHeaderMatches(const Value& set) {
  std::vector<sm::HeaderMatch> out;
  for (const Value& e : set.AsList())
    out.push_back({e["header"].AsString(), e["regexp"].AsString(), e["allow_missing"].AsBool()});
  return out;
}

// Builds the DNS settings once the three enumeration names have been resolved. All three are
// looked up first and then tested in a fixed order, so if both ip_version and protocol are wrong
// only the ip_version error is reported.
core::Result<sm::DnsSettings> buildDNS(const Value& e) {
  sm::DnsSettings s;
  auto ip = byName<sm::IpVersion>(e["ip_version"].AsString(), "ip_version");
  auto type = byName<sm::DnsRecordType>(e["record_type"].AsString(), "record_type");
  auto protocol = byName<sm::DnsProtocol>(e["protocol"].AsString(), "protocol");
  if (!ip) return core::Fail(ip.error());
  if (!type) return core::Fail(type.error());
  if (!protocol) return core::Fail(protocol.error());
  s.IpVersion = *ip;
  s.SourceIpAddress = e["source_ip_address"].AsString();
  s.Server = e["server"].AsString();
  s.Port = static_cast<int32_t>(e["port"].AsInt());
  s.RecordType = *type;
  s.Protocol = *protocol;
  s.ValidRCodes = texts(e["valid_r_codes"]);
  s.ValidateAnswer = buildValidator(e["validate_answer_rrs"]);
  s.ValidateAuthority = buildValidator(e["validate_authority_rrs"]);
  s.ValidateAdditional = buildValidator(e["validate_additional_rrs"]);
  return s;
}

// Translates an http block. Only ip_version and method can fail, and both are tested before
// anything is stored; the remaining attributes are copied as they are, with no check of their
// content here.
core::Result<sm::HttpSettings> buildHTTP(const Value& e) {
  sm::HttpSettings s;
  auto ip = byName<sm::IpVersion>(e["ip_version"].AsString(), "ip_version");
  auto method = byName<sm::HttpMethod>(e["method"].AsString(), "method");
  if (!ip) return core::Fail(ip.error());
  if (!method) return core::Fail(method.error());
  s.IpVersion = *ip;
  s.Method = *method;
  s.Headers = texts(e["headers"]);
  s.Body = e["body"].AsString();
  s.NoFollowRedirects = e["no_follow_redirects"].AsBool();
  s.TlsConfig = buildTLS(e["tls_config"]);
  // Credentials are set only when the block is present, so readHTTP can return an empty set for a
  // check without them. Only the first block counts.
  if (const Value& auth = e["basic_auth"]; !auth.AsList().empty())
    s.BasicAuth = sm::BasicAuth{firstOf(auth)["username"].AsString(), firstOf(auth)["password"].AsString()};
  s.BearerToken = e["bearer_token"].AsString();
  s.ProxyURL = e["proxy_url"].AsString();
  s.ProxyConnectHeaders = texts(e["proxy_connect_headers"]);
  s.FailIfSSL = e["fail_if_ssl"].AsBool();
  s.FailIfNotSSL = e["fail_if_not_ssl"].AsBool();
  // The status codes are narrowed from the schema's integer to 32 bits without a range check, so a
  // range rule would have to be applied before this point.
  for (const Value& code : e["valid_status_codes"].AsList()) s.ValidStatusCodes.push_back(static_cast<int32_t>(code.AsInt()));
  s.ValidHTTPVersions = texts(e["valid_http_versions"]);
  s.FailIfBodyMatchesRegexp = texts(e["fail_if_body_matches_regexp"]);
  s.FailIfBodyNotMatchesRegexp = texts(e["fail_if_body_not_matches_regexp"]);
  s.FailIfHeaderMatchesRegexp = buildHeaderMatches(e["fail_if_header_matches_regexp"]);
  s.FailIfHeaderNotMatchesRegexp = buildHeaderMatches(e["fail_if_header_not_matches_regexp"]);
  s.CacheBustingQueryParamName = e["cache_busting_query_param_name"].AsString();
  return s;
}

core::Result<sm::PingSettings> buildPing(const Value& e) {
  auto ip = byName<sm::IpVersion>(e["ip_version"].AsString(), "ip_version");
  if (!ip) return core::Fail(ip.error());
  sm::PingSettings s;
  s.IpVersion = *ip;
  s.SourceIpAddress = e["source_ip_address"].AsString();
  s.PayloadSize = e["payload_size"].AsInt();
  s.DontFragment = e["dont_fragment"].AsBool();
  return s;
}

// Translates a tcp block. The tls flag and the tls_config block are independent here: either can
// be given without the other.
core::Result<sm::TcpSettings> buildTCP(const Value& e) {
  auto ip = byName<sm::IpVersion>(e["ip_version"].AsString(), "ip_version");
  if (!ip) return core::Fail(ip.error());
  sm::TcpSettings s;
  s.IpVersion = *ip;
  s.SourceIpAddress = e["source_ip_address"].AsString();
  s.Tls = e["tls"].AsBool();
  s.TlsConfig = buildTLS(e["tls_config"]);
  // The steps are appended in the order listed, and readTCP writes them back in that same order.
  for (const Value& q : e["query_response"].AsList())
    s.QueryResponse.push_back({q["send"].AsString(), q["expect"].AsString(), q["start_tls"].AsBool()});
  return s;
}

// Returns the settings directly rather than a Result, since no enumeration name has to be resolved
// and nothing here can fail. makeCheckSettings therefore assigns it without going through take.
sm::TracerouteSettings buildTraceroute(const Value& e) {
  sm::TracerouteSettings s;
  s.MaxHops = e["max_hops"].AsInt();
  s.MaxUnknownHops = e["max_unknown_hops"].AsInt();
  s.PtrLookup = e["ptr_lookup"].AsBool();
  return s;
}

core::Result<sm::GrpcSettings> buildGRPC(const Value& e) {
  auto ip = byName<sm::IpVersion>(e["ip_version"].AsString(), "ip_version");
  if (!ip) return core::Fail(ip.error());
  sm::GrpcSettings s;
  s.IpVersion = *ip;
  s.Service = e["service"].AsString();
  s.Tls = e["tls"].AsBool();
  s.TlsConfig = buildTLS(e["tls_config"]);
  return s;
}

}  // namespace

// Builds one assertion. A null type is an error, whereas an empty type, subject or condition is
// skipped and leaves the field at its initial value. Text that is not empty must be a name the
// lookup knows, or the whole assertion is refused.
core::Result<sm::MultiHttpEntryAssertion> makeMultiHTTPAssertion(const Value& e) {
  sm::MultiHttpEntryAssertion a;
  const Value& type = e["type"];
  if (type.IsNull()) return core::Failf("assertion type not set");
  if (!type.AsString().empty()) {
    auto t = sm::MultiHttpEntryAssertionTypeString(type.AsString());
    if (!t) return core::Failf("invalid assertion type {:?}", type.AsString());
    a.Type = *t;
  }
  if (const std::string& subject = e["subject"].AsString(); !subject.empty()) {
    auto s = sm::MultiHttpEntryAssertionSubjectVariantString(subject);
    if (!s) return core::Failf("invalid assertion subject {:?}", subject);
    a.Subject = *s;
  }
  if (const std::string& condition = e["condition"].AsString(); !condition.empty()) {
    auto c = sm::MultiHttpEntryAssertionConditionVariantString(condition);
    if (!c) return core::Failf("invalid assertion condition {:?}", condition);
    a.Condition = *c;
  }
  a.Expression = e["expression"].AsString();
  a.Value = e["value"].AsString();
  return a;
}

// Builds one entry from its request, variables and assertions. The first part that fails ends the
// work and the partly filled entry is dropped, so a caller gets a complete entry or an error.
core::Result<sm::MultiHttpEntry> makeMultiHTTPEntry(const Value& e) {
  const Value& requests = e["request"];
  // Null and empty are told apart only to give different messages; both are refused. The test must
  // come before firstOf, which would otherwise hand back its default Value and move the failure to
  // the method lookup.
  if (requests.IsNull()) return core::Failf("request not set");
  if (requests.AsList().empty()) return core::Failf("request is empty");
  const Value& r = firstOf(requests);
  sm::MultiHttpEntry entry;
  auto method = byName<sm::HttpMethod>(r["method"].AsString(), "method");
  if (!method) return core::Fail(method.error());
  // The reference points into entry itself, so the assignments below fill the request in place.
  sm::MultiHttpEntryRequest& req = entry.Request.emplace();
  req.Method = *method;
  req.Url = r["url"].AsString();
  for (const Value& h : r["headers"].AsList()) req.Headers.push_back({h["name"].AsString(), h["value"].AsString()});
  for (const Value& q : r["query_fields"].AsList())
    req.QueryFields.push_back({q["name"].AsString(), q["value"].AsString()});
  if (const Value& body = r["body"]; !body.AsList().empty()) {
    const Value& b = firstOf(body);
    req.Body = sm::HttpRequestBody{b["content_type"].AsString(), b["content_encoding"].AsString(),
                                   b["payload"].AsString()};
  }
  for (const Value& v : e["variables"].AsList()) {
    // Anything but a string is refused here, null included. An empty string passes on to the name
    // lookup, unlike an assertion's empty type, which is skipped.
    if (!v["type"].IsString()) return core::Failf("variable type not set");
    auto type = sm::MultiHttpEntryVariableTypeString(v["type"].AsString());
    if (!type) return core::Failf("invalid variable type {:?}", v["type"].AsString());
    entry.Variables.push_back({*type, v["name"].AsString(), v["expression"].AsString(), v["attribute"].AsString()});
  }
  for (const Value& a : e["assertions"].AsList()) {
    auto assertion = makeMultiHTTPAssertion(a);
    if (!assertion) return core::Fail(assertion.error());
    entry.Assertions.push_back(std::move(*assertion));
  }
  return entry;
}

// Fills the multihttp member of settings only after every entry has been built, so a failure
// leaves settings as it was. A null entries attribute is an error, but an empty list is accepted
// and gives settings with zero entries.
core::Status makeMultiHTTPSettings(const Value& e, sm::CheckSettings& settings) {
  const Value& entries = e["entries"];
  if (entries.IsNull()) return core::Failf("entries not set");
  sm::MultiHttpSettings m;
  // Makes the list present even if no entry follows, so that it is empty rather than unset.
  m.Entries.emplace();
  for (const Value& entry : entries.AsList()) {
    auto built = makeMultiHTTPEntry(entry);
    if (!built) return core::Fail(built.error());
    m.Entries->push_back(std::move(*built));
  }
  settings.Multihttp = std::move(m);
  return core::Ok();
}

// Turns the settings element into the record by trying each kind in turn. It does not insist on a
// single kind: with both http and ping present both members are filled. The limit of one is kept
// by resourceCheckCustomizeDiff.
core::Result<sm::CheckSettings> makeCheckSettings(const Value& element) {
  sm::CheckSettings s;
  // Gives the first block of a kind, or a null pointer if there is none. The pointer refers into
  // element, which must stay alive while the kind is built.
  auto block = [&](const char* kind) -> const Value* {
    const Value& set = element[kind];
    return set.AsList().empty() ? nullptr : &firstOf(set);
  };
  // Stores a successful result in the member and passes on the error of a failed one, leaving the
  // member unset.
  auto take = [](auto built, auto& member) -> core::Status {
    if (!built) return core::Fail(built.error());
    member = std::move(*built);
    return core::Ok();
  };
  // Carries the first error through the steps below. Each step tests it, so once dns has failed,
  // for instance, an http block is not built and cannot replace the error.
  core::Status st;
  if (const Value* e = block("dns"); e && st) st = take(buildDNS(*e), s.Dns);
  if (const Value* e = block("http"); e && st) st = take(buildHTTP(*e), s.Http);
  if (const Value* e = block("ping"); e && st) st = take(buildPing(*e), s.Ping);
  if (const Value* e = block("tcp"); e && st) st = take(buildTCP(*e), s.Tcp);
  if (const Value* e = block("traceroute"); e && st) s.Traceroute = buildTraceroute(*e);
  if (const Value* e = block("multihttp"); e && st) {
    st = makeMultiHTTPSettings(*e, s);
    // Adds the kind to the message; makeCheck then adds its own context around it.
    if (!st) st = core::Fail(st.error().Wrap("invalid MultiHTTP settings"));
  }
  if (const Value* e = block("scripted"); e && st) s.Scripted = sm::ScriptedSettings{(*e)["script"].AsString()};
  if (const Value* e = block("grpc"); e && st) st = take(buildGRPC(*e), s.Grpc);
  if (!st) return core::Fail(st.error());
  return s;
}

// Builds the full record that both create and update send. On create the id is still empty and
// becomes 0; on update it is the number held in the resource data. An error is returned before any
// request is made.
core::Result<sm::Check> makeCheck(const schema::ResourceData& d) {
  sm::Check c;
  c.Id = idNumber(d.Id());
  c.Probes.emplace();
  // The named copy keeps the list alive for the loop, which walks references into it.
  const Value probes = d.Get("probes");
  for (const Value& p : probes.AsList()) c.Probes->push_back(p.AsInt());
  c.Labels.emplace();
  for (const auto& [name, value] : d.GetMap("labels")) c.Labels->push_back({name, value.AsString()});
  auto settings = makeCheckSettings(firstOf(d.Get("settings")));
  if (!settings) return core::Fail(settings.error().Wrap("invalid settings"));
  c.Settings = std::move(*settings);
  c.Timeout = d.GetInt("timeout");
  // A timeout of exactly 3000 is raised to 5000 for multihttp and scripted checks, even if it was
  // written out by the user. So 3000 with scripted is sent as 5000, 3000 with http stays 3000, and
  // 4000 with scripted stays 4000. The settings must already be in place, because the test looks
  // at which kind is set.
  if (c.Timeout == 3000 && (c.Settings.Multihttp || c.Settings.Scripted)) c.Timeout = 5000;
  c.TenantId = d.GetInt("tenant_id");
  c.Job = d.GetString("job");
  c.Target = d.GetString("target");
  c.Frequency = d.GetInt("frequency");
  c.Enabled = d.GetBool("enabled");
  c.AlertSensitivity = d.GetString("alert_sensitivity");
  c.BasicMetricsOnly = d.GetBool("basic_metrics_only");
  return c;
}

namespace {

// ---- reading

Value readTLS(const std::optional<sm::TLSConfig>& t) {
  // Returns an empty set instead of a block of defaults, so a check without TLS settings does not
  // gain a tls_config block when read.
  if (!t) return Value(Value::List{});
  return one({{"insecure_skip_verify", Value(t->InsecureSkipVerify)},
              {"ca_cert", Value(bytes(t->CACert))},
              {"client_cert", Value(bytes(t->ClientCert))},
              {"client_key", Value(bytes(t->ClientKey))},
              {"server_name", Value(t->ServerName)}});
}

Value readValidator(const std::optional<sm::DNSRRValidator>& v) {
  if (!v) return Value(Value::List{});
  return one({{"fail_if_matches_regexp", textSet(v->FailIfMatchesRegexp)},
              {"fail_if_not_matches_regexp", textSet(v->FailIfNotMatchesRegexp)}});
}

Value readHeaderMatches(const std::vector<sm::HeaderMatch>& matches) {
  Value::List out;
  for (const auto& m : matches)
    out.push_back(Value(Value::Map{{"header", Value(m.Header)},
                                   {"regexp", Value(m.Regexp)},
                                   {"allow_missing", Value(m.AllowMissing)}}));
  return Value(std::move(out));
}

// Mirrors buildDNS key by key, so a field added to one needs adding to the other. The enumeration
// names come from the same sm::String that byName compares against.
Value::Map readDNS(const sm::DnsSettings& s) {
  return {{"ip_version", Value(sm::String(s.IpVersion))},
          {"source_ip_address", Value(s.SourceIpAddress)},
          {"server", Value(s.Server)},
          {"port", Value(s.Port)},
          {"record_type", Value(sm::String(s.RecordType))},
          {"protocol", Value(sm::String(s.Protocol))},
          {"valid_r_codes", textSet(s.ValidRCodes)},
          {"validate_answer_rrs", readValidator(s.ValidateAnswer)},
          {"validate_authority_rrs", readValidator(s.ValidateAuthority)},
          {"validate_additional_rrs", readValidator(s.ValidateAdditional)}};
}

Value::Map readHTTP(const sm::HttpSettings& s) {
  // Starts as an empty set and stays so when the service returns no credentials, matching the
  // presence test in buildHTTP.
  Value basicAuth(Value::List{});
  if (s.BasicAuth) basicAuth = one({{"username", Value(s.BasicAuth->Username)}, {"password", Value(s.BasicAuth->Password)}});
  return {{"ip_version", Value(sm::String(s.IpVersion))},
          {"method", Value(sm::String(s.Method))},
          {"headers", textSet(s.Headers)},
          {"body", Value(s.Body)},
          {"no_follow_redirects", Value(s.NoFollowRedirects)},
          {"tls_config", readTLS(s.TlsConfig)},
          {"basic_auth", basicAuth},
          {"bearer_token", Value(s.BearerToken)},
          {"proxy_url", Value(s.ProxyURL)},
          {"proxy_connect_headers", textSet(s.ProxyConnectHeaders)},
          {"fail_if_ssl", Value(s.FailIfSSL)},
          {"fail_if_not_ssl", Value(s.FailIfNotSSL)},
          {"valid_status_codes", common::Int32SliceToSet(s.ValidStatusCodes)},
          {"valid_http_versions", textSet(s.ValidHTTPVersions)},
          {"fail_if_body_matches_regexp", textSet(s.FailIfBodyMatchesRegexp)},
          {"fail_if_body_not_matches_regexp", textSet(s.FailIfBodyNotMatchesRegexp)},
          {"fail_if_header_matches_regexp", readHeaderMatches(s.FailIfHeaderMatchesRegexp)},
          {"fail_if_header_not_matches_regexp", readHeaderMatches(s.FailIfHeaderNotMatchesRegexp)},
          {"cache_busting_query_param_name", Value(s.CacheBustingQueryParamName)}};
}

Value::Map readPing(const sm::PingSettings& s) {
  return {{"ip_version", Value(sm::String(s.IpVersion))},
          {"source_ip_address", Value(s.SourceIpAddress)},
          {"payload_size", Value(s.PayloadSize)},
          {"dont_fragment", Value(s.DontFragment)}};
}

Value::Map readTCP(const sm::TcpSettings& s) {
  Value::List steps;
  for (const auto& q : s.QueryResponse)
    steps.push_back(Value(Value::Map{{"send", Value(bytes(q.Send))},
                                     {"expect", Value(bytes(q.Expect))},
                                     {"start_tls", Value(q.StartTLS)}}));
  return {{"ip_version", Value(sm::String(s.IpVersion))},
          {"source_ip_address", Value(s.SourceIpAddress)},
          {"tls", Value(s.Tls)},
          {"tls_config", readTLS(s.TlsConfig)},
          {"query_response", Value(std::move(steps))}};
}

Value::Map readTraceroute(const sm::TracerouteSettings& s) {
  return {{"max_hops", Value(s.MaxHops)},
          {"max_unknown_hops", Value(s.MaxUnknownHops)},
          {"ptr_lookup", Value(s.PtrLookup)}};
}

// Rebuilds the entries in their order. An unset list is treated like an empty one, so entries is
// written in either case.
Value::Map readMultiHTTP(const sm::MultiHttpSettings& s) {
  Value::List entries;
  for (const auto& entry : s.Entries.value_or(std::vector<sm::MultiHttpEntry>{})) {
    Value::Map e;
    if (entry.Request) {
      const auto& r = *entry.Request;
      Value::Map req{{"method", Value(sm::String(r.Method))}, {"url", Value(r.Url)}};
      // Serves headers and query fields alike, as both element types have a Name and a Value.
      auto pairs = [](const auto& list) {
        Value::List out;
        for (const auto& p : list) out.push_back(Value(Value::Map{{"name", Value(p.Name)}, {"value", Value(p.Value)}}));
        return Value(std::move(out));
      };
      // Headers, query fields and body get a key only when there is something to show. Assertions
      // and variables below are written even when empty.
      if (!r.Headers.empty()) req["headers"] = pairs(r.Headers);
      if (!r.QueryFields.empty()) req["query_fields"] = pairs(r.QueryFields);
      if (r.Body)
        req["body"] = one({{"content_type", Value(r.Body->ContentType)},
                           {"content_encoding", Value(r.Body->ContentEncoding)},
                           {"payload", Value(bytes(r.Body->Payload))}});
      e["request"] = one(std::move(req));
    }
    Value::List assertions;
    for (const auto& a : entry.Assertions) {
      Value::Map m{{"type", Value(sm::String(a.Type))}, {"expression", Value(a.Expression)}, {"value", Value(a.Value)}};
      // A zero subject or condition is left out rather than written by name, in line with
      // makeMultiHTTPAssertion, which takes a missing one as nothing to set.
      if (a.Subject != 0) m["subject"] = Value(sm::String(a.Subject));
      if (a.Condition != 0) m["condition"] = Value(sm::String(a.Condition));
      assertions.push_back(Value(std::move(m)));
    }
    Value::List variables;
    for (const auto& v : entry.Variables)
      variables.push_back(Value(Value::Map{{"type", Value(sm::String(v.Type))},
                                           {"name", Value(v.Name)},
                                           {"expression", Value(v.Expression)},
                                           {"attribute", Value(v.Attribute)}}));
    e["assertions"] = Value(std::move(assertions));
    e["variables"] = Value(std::move(variables));
    entries.push_back(Value(std::move(e)));
  }
  return {{"entries", Value(std::move(entries))}};
}

Value::Map readGRPC(const sm::GrpcSettings& s) {
  return {{"ip_version", Value(sm::String(s.IpVersion))},
          {"service", Value(s.Service)},
          {"tls", Value(s.Tls)},
          {"tls_config", readTLS(s.TlsConfig)}};
}

// The block of the first kind present, in the order dns, http, ping, tcp,
// traceroute, multihttp, scripted, grpc; an empty set for none of them.
Value readSettings(const sm::CheckSettings& s) {
  // Holds the attribute name together with its content, so the nesting is done once for whichever
  // kind was found.
  std::optional<std::pair<const char*, Value::Map>> kind;
  if (s.Dns) kind.emplace("dns", readDNS(*s.Dns));
  else if (s.Http) kind.emplace("http", readHTTP(*s.Http));
  else if (s.Ping) kind.emplace("ping", readPing(*s.Ping));
  else if (s.Tcp) kind.emplace("tcp", readTCP(*s.Tcp));
  else if (s.Traceroute) kind.emplace("traceroute", readTraceroute(*s.Traceroute));
  else if (s.Multihttp) kind.emplace("multihttp", readMultiHTTP(*s.Multihttp));
  else if (s.Scripted) kind.emplace("scripted", Value::Map{{"script", Value(bytes(s.Scripted->Script))}});
  else if (s.Grpc) kind.emplace("grpc", readGRPC(*s.Grpc));
  if (!kind) return Value(Value::List{});
  // Two levels of one-element lists are needed: a ping check becomes settings = [{ping =
  // [{...}]}]. The other kinds get no key at all.
  return one({{kind->first, one(std::move(kind->second))}});
}

// Parses the id through the resource's own id format and reports a malformed one as an error. The
// get relies on that format having a single integer part.
core::Result<int64_t> checkNumber(const std::string& id) {
  auto part = checkID()->Single(id);
  if (!part) return core::Fail(part.error());
  return std::get<int64_t>(*part);
}

}  // namespace

// Refreshes the resource data from the service; create and update end with it too, so what they
// store is what the service holds and not what was sent. Both the id and the fetched check are
// tested before the first Set, so a failed request changes no attribute here.
schema::Diagnostics resourceCheckRead(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto id = checkNumber(d.Id());
  if (!id) return schema::FromErr(id.error());
  auto check = c.GetCheck(ctx, *id);
  if (!check) {
    // A check the service no longer has is handed to WarnMissing instead of being returned as a
    // plain error.
    if (smapi::IsNotFound(check.error())) return common::WarnMissing("check", d);
    return schema::FromErr(check.error());
  }
  Value::Map labels;
  // Filling a map means that if two labels share a name, the later one wins.
  for (const auto& l : check->Labels.value_or(std::vector<sm::Label>{})) labels[l.Name] = Value(l.Value);
  Value::List probes;
  for (int64_t p : check->Probes.value_or(std::vector<int64_t>{})) probes.push_back(Value(p));
  (void)d.Set("tenant_id", Value(check->TenantId));
  (void)d.Set("job", Value(check->Job));
  (void)d.Set("target", Value(check->Target));
  (void)d.Set("frequency", Value(check->Frequency));
  (void)d.Set("timeout", Value(check->Timeout));
  (void)d.Set("enabled", Value(check->Enabled));
  (void)d.Set("alert_sensitivity", Value(check->AlertSensitivity));
  (void)d.Set("basic_metrics_only", Value(check->BasicMetricsOnly));
  (void)d.Set("probes", Value::MakeSet(std::move(probes)));
  // Labels removed in the service leave an empty map, not the old ones.
  (void)d.Set("labels", Value(std::move(labels)));
  (void)d.Set("settings", readSettings(check->Settings));
  return {};
}

// Builds the record, adds the check and then reads it back. If building fails, nothing is sent.
schema::Diagnostics resourceCheckCreate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto check = makeCheck(d);
  if (!check) return schema::FromErr(check.error());
  auto added = c.AddCheck(ctx, *check);
  if (!added) return schema::FromErr(added.error());
  // Must come before the read, which finds the check by this id. It also means that if the read
  // then fails, the id of the check just added is already recorded.
  d.SetId(std::to_string(added->Id));
  (void)d.Set("tenant_id", Value(added->TenantId));
  return resourceCheckRead(ctx, d, c);
}

schema::Diagnostics resourceCheckUpdate(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto check = makeCheck(d);
  if (!check) return schema::FromErr(check.error());
  // Only success or failure is taken from the reply; the attributes are filled by the read that
  // follows. The check to change is identified by the Id that makeCheck put in the record.
  if (auto updated = c.UpdateCheck(ctx, *check); !updated) return schema::FromErr(updated.error());
  return resourceCheckRead(ctx, d, c);
}

// The id is parsed as strictly as in the read, so a malformed one is reported before any request
// goes out.
schema::Diagnostics resourceCheckDelete(const core::Context& ctx, schema::ResourceData& d, smapi::Client& c) {
  auto id = checkNumber(d.Id());
  if (!id) return schema::FromErr(id.error());
  if (auto st = c.DeleteCheck(ctx, *id); !st) return schema::FromErr(st.error());
  return {};
}

// Checks at plan time that the settings hold exactly one block. readSettings depends on this,
// since it shows only the first kind it finds and a second one would vanish from the state.
core::Status resourceCheckCustomizeDiff(const core::Context&, schema::ResourceData& diff, const std::any&) {
  // Kept in a local because element refers into it.
  const Value settings = diff.Get("settings");
  const Value& element = firstOf(settings);
  // An empty settings set gives firstOf's default Value, which is not a map, so it gets its own
  // message instead of a count of 0.
  if (!element.IsMap()) return core::Failf("at least one check setting must be defined");
  size_t count = 0;
  // Counts blocks, not just kinds: one http and one ping block give 2, and so would two http
  // blocks. An element with no block inside gives 0, and both totals are refused.
  for (const char* kind : kCheckKinds) count += element[kind].AsList().size();
  if (count != 1) return core::Failf("exactly one check setting must be defined, got {}", count);
  return core::Ok();
}

}  // namespace syntheticmonitoring
