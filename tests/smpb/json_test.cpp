/*
 * Pins the JSON form of the synthetic monitoring records with GoogleTest: the exact text they
 * write, what they accept when read, and the error messages on failure. The write tests build
 * records, wrap each one in a callable and compare whole strings, so key order, omitted keys and
 * number formatting all count. The read tests parse literal text and inspect fields, in places
 * writing the record back to show that null, empty and filled values stay distinct. A last test
 * sends one large check through both directions. The tests share no mutable state and can run in
 * any order.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "smpb/checks.h"

namespace sm = synthetic_monitoring;

namespace {

using Marshal = std::function<core::Result<std::string>()>;

// Turns a record of any type with a const MarshalJSON into the one Marshal type, so that a single
// table can hold checks, probes, tenants and the rest.
template <typename R>
Marshal Of(R r) {
  // The capture is by value because r is a parameter that dies when Of returns; a reference would
  // dangle by the time the loop calls the closure. It also means that changes made to a record
  // after Of are not seen, so records must be filled before the table is built.
  return [r] { return r.MarshalJSON(); };
}

struct WriteCase {
  const char* name;
  Marshal marshal;
  std::string want;
};

// Lets a table row build a modified check inline: f receives a default check by reference and its
// edits are kept in the returned value.
sm::Check CheckWith(std::function<void(sm::Check&)> f) {
  sm::Check c;
  f(c);
  return c;
}

// Also embedded in the expected text of the check change cases, so a change to how a zero check is
// written has to be made here once for all of them.
constexpr const char* kZeroCheck =
    R"({"id":0,"tenantId":0,"frequency":0,"offset":0,"timeout":0,"enabled":false,"labels":null,"settings":{},)"
    R"("probes":null,"target":"","job":"","basicMetricsOnly":false,"alertSensitivity":"","created":0,"modified":0})";

TEST(SmJSON, Writes) {
  sm::Probe probe;
  probe.Latitude = 48.8566f;
  probe.Longitude = 0.1f;
  // Makes the list present but empty, which is written as []. The other probe leaves Labels unset
  // and gets null for the same key.
  probe.Labels.emplace();
  sm::Probe capable;
  capable.Capabilities.emplace();

  sm::HttpSettings http;
  http.Compression = sm::CompressionAlgorithm_gzip;
  http.TlsConfig.emplace();
  // Byte fields are written as base64, so the two bytes of hi come out as aGk=.
  http.TlsConfig->CACert = std::string("hi");
  http.TlsConfig->ClientCert = std::string();  // present but empty: left out
  http.ValidStatusCodes = {200, -1};
  http.Headers = {"X-A: <b>&"};

  sm::TCPQueryResponse absentSend, emptySend;
  emptySend.Send = std::string();
  // The explicit length 2 is needed because the second byte is NUL and the plain constructor would
  // stop before it. The bytes ff 00 are expected as /wA=, which shows that binary data survives.
  emptySend.Expect = std::string("\xff\x00", 2);

  sm::MultiHttpSettings noEntries, emptyEntries;
  emptyEntries.Entries.emplace();
  sm::MultiHttpEntry entry;
  // One default element is enough to make the list appear. Its expected form is {"type":0} under
  // the key checks: the numeric type is written even at zero, while the other fields are left out.
  entry.Assertions.emplace_back();
  entry.Variables.emplace_back();
  entry.Request.emplace();
  entry.Request->Headers.emplace_back();
  // A present body with no payload set shows both levels: the body object is written, and the
  // absent bytes inside it become null.
  entry.Request->Body.emplace();

  sm::TenantInfo tenant7;
  tenant7.Id = 7;
  sm::Tenant disabled;
  disabled.Status = sm::TenantStatus_DISABLED;
  // Present limits with nothing set are written as an object full of zeros, whereas the zero
  // tenant, with no limits, writes null.
  disabled.Limits.emplace();
  sm::CheckChange update;
  // The update operation is written as the number 1. A default CheckChange has operation 0, and
  // its expected text has no operation key at all.
  update.Operation = sm::CheckOperation_CHECK_UPDATE;

  // Whether a zero value is written depends on the record and key, not on one general rule: a zero
  // check writes its id as 0, but a zero tenant info is just {}. A new field needs its zero form
  // decided and pinned here.
  const WriteCase cases[] = {
      {"zero check", Of(sm::Check{}), kZeroCheck},
      {"labels filled with nothing", Of(CheckWith([](sm::Check& c) { c.Labels.emplace(); })),
       R"({"id":0,"tenantId":0,"frequency":0,"offset":0,"timeout":0,"enabled":false,"labels":[],"settings":{},)"
       R"("probes":null,"target":"","job":"","basicMetricsOnly":false,"alertSensitivity":"","created":0,"modified":0})"},
      {"int64 exact, float64 shortest, labels and settings",
       Of(CheckWith([](sm::Check& c) {
         // This is 2^53 + 1, the first positive integer a double cannot hold. If the writer went
         // through floating point, the text would end in 992 instead of 993.
         c.Id = 9007199254740993;
         // The smallest int64 is spelled as a subtraction because 9223372036854775808 on its own
         // does not fit a signed 64-bit literal.
         c.TenantId = -9223372036854775807 - 1;
         c.Labels = std::vector<sm::Label>{{"env", "prod"}};
         c.Probes = std::vector<std::int64_t>{1, 300};
         c.Settings.Ping.emplace();
         // Together with the next value this covers exponent notation: 1e21 gets an explicit plus
         // sign, and 1.5e-7 keeps a one-digit exponent where printf would pad it to e-07.
         c.Created = 1e21;
         c.Modified = 1.5e-7;
         c.Target = "<a>";
       })),
       R"({"id":9007199254740993,"tenantId":-9223372036854775808,"frequency":0,"offset":0,"timeout":0,)"
       R"("enabled":false,"labels":[{"name":"env","value":"prod"}],"settings":{"ping":{"ipVersion":"Any",)"
       R"("dontFragment":false,"packetCount":0}},"probes":[1,300],"target":"\u003ca\u003e","job":"",)"
       R"("basicMetricsOnly":false,"alertSensitivity":"","created":1e+21,"modified":1.5e-7})"},
      {"probe: float32 shortest, null capabilities", Of(probe),
       R"({"id":0,"tenantId":0,"name":"","latitude":48.8566,"longitude":0.1,"labels":[],"region":"",)"
       R"("public":false,"online":false,"onlineChange":0,"version":"","commit":"","buildstamp":"",)"
       R"("deprecated":false,"created":0,"modified":0,"capabilities":null})"},
      {"probe: empty capabilities written", Of(capable),
       R"({"id":0,"tenantId":0,"name":"","latitude":0,"longitude":0,"labels":null,"region":"",)"
       R"("public":false,"online":false,"onlineChange":0,"version":"","commit":"","buildstamp":"",)"
       R"("deprecated":false,"created":0,"modified":0,"capabilities":{"disableScriptedChecks":false}})"},
      {"empty HTTP settings", Of(sm::HttpSettings{}),
       R"({"ipVersion":"Any","method":"GET","noFollowRedirects":false,"failIfSSL":false,"failIfNotSSL":false})"},
      {"HTTP settings: by-name enum, bytes, omitted keys", Of(http),
       R"({"ipVersion":"Any","method":"GET","headers":["X-A: \u003cb\u003e\u0026"],"noFollowRedirects":false,)"
       R"("tlsConfig":{"caCert":"aGk="},"failIfSSL":false,"failIfNotSSL":false,"validStatusCodes":[200,-1],)"
       R"("compression":"gzip"})"},
      {"bytes absent is null", Of(absentSend), R"({"send":null,"expect":null})"},
      {"bytes present and empty", Of(emptySend), R"({"send":"","expect":"/wA="})"},
      {"DNS settings: zero enums by name", Of(sm::DnsSettings{}),
       R"({"ipVersion":"Any","server":"","port":0,"recordType":"ANY","protocol":"TCP"})"},
      {"entries never filled", Of(noEntries), R"({"entries":null})"},
      {"entries filled with nothing", Of(emptyEntries), R"({"entries":[]})"},
      {"entry: numeric enums, omitted keys", Of(entry),
       R"({"request":{"method":"GET","url":"","headers":[{"name":"","value":""}],"body":{"contentType":"",)"
       R"("payload":null}},"checks":[{"type":0}],"variables":[{"type":0}]})"},
      {"zero tenant", Of(sm::Tenant{}),
       R"({"id":0,"orgId":0,"metricsRemote":null,"eventsRemote":null,"stackId":0,"status":0,"reason":"",)"
       R"("limits":null,"created":0,"modified":0})"},
      {"tenant status as a number", Of(disabled),
       R"({"id":0,"orgId":0,"metricsRemote":null,"eventsRemote":null,"stackId":0,"status":1,"reason":"",)"
       R"("limits":{"maxChecks":0,"maxScriptedChecks":0,"maxMetricLabels":0,"maxLogLabels":0,)"
       R"("maxBrowserChecks":0},"created":0,"modified":0})"},
      {"tenant info 0", Of(sm::TenantInfo{}), "{}"},
      {"tenant info 7", Of(tenant7), R"({"id":7})"},
      {"status OK", Of(sm::Status{}), "{}"},
      {"check change add", Of(sm::CheckChange{}), std::string(R"({"check":)").append(kZeroCheck).append("}")},
      {"check change update", Of(update),
       std::string(R"({"operation":1,"check":)").append(kZeroCheck).append("}")},
      {"ad-hoc request", Of(sm::AdHocRequest{}),
       R"({"adHocCheck":{"id":"","tenantId":0,"timeout":0,"settings":{},"probes":null,"target":""},"tenant":null})"},
      {"register result", Of(sm::RegisterProbeResult{}),
       std::string(R"({"probe":{"id":0,"tenantId":0,"name":"","latitude":0,"longitude":0,"labels":null,)"
                   R"("region":"","public":false,"online":false,"onlineChange":0,"version":"","commit":"",)"
                   R"("buildstamp":"","deprecated":false,"created":0,"modified":0,"capabilities":null},)"
                   R"("status":{}})")},
      {"probe info keys", Of(sm::ProbeInfo{"1.0", "abc", "x"}), R"({"version":"1.0","commit":"abc","buildstamp":"x"})"},
      {"void", Of(sm::Void{}), "{}"},
      {"telemetry", Of(sm::CheckClassTelemetry{sm::CheckClass_BROWSER, 2, 0.25f, 1}),
       R"({"checkClass":2,"executions":2,"duration":0.25,"sampledExecutions":1})"},
  };
  for (const auto& c : cases) {
    auto got = c.marshal();
    // Has to be fatal, since the next line dereferences the result. A text mismatch is not fatal,
    // so the remaining cases still run and report.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Enums written by name have no text for an out-of-range value, so writing must fail instead of
// emitting a number. The casts produce such values, and NaN covers a double that JSON cannot
// express.
TEST(SmJSON, WriteFailures) {
  sm::PingSettings ping;
  ping.IpVersion = static_cast<sm::IpVersion>(7);
  sm::HttpSettings http;
  http.Method = static_cast<sm::HttpMethod>(8);
  sm::DnsSettings dns;
  dns.RecordType = static_cast<sm::DnsRecordType>(12);
  sm::Check nan;
  nan.Created = std::numeric_limits<double>::quiet_NaN();
  sm::Check nested;
  // The value sits two levels down and is negative. The expected message is the same as for a bare
  // PingSettings, so errors from nested records pass up without a path added.
  nested.Settings.Tcp.emplace().IpVersion = static_cast<sm::IpVersion>(-1);
  const struct {
    const char* name;
    Marshal marshal;
    const char* want;
  } cases[] = {
      {"ip version", Of(ping), "invalid ip version value"},
      {"HTTP method", Of(http), "invalid HTTP method value"},
      {"DNS record type", Of(dns), "invalid DNS record type value"},
      {"nested record", Of(nested), "invalid ip version value"},
      {"NaN", Of(nan), "unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto got = c.marshal();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(sm::MarshalJSON(sm::IpVersion_V4).value(), R"("V4")");
  EXPECT_EQ(sm::MarshalJSON(sm::CompressionAlgorithm_br).value(), R"("br")");
}

TEST(SmJSON, ByNameEnumsRead) {
  // Names match in any letter case, and both the empty string and null mean 0. Other JSON kinds
  // are refused: the number 1 fails even though it equals the value of V4.
  const struct {
    const char* text;
    int want;  // -1: fails
  } cases[] = {
      {R"("V4")", 1}, {R"("v4")", 1}, {R"("V6")", 2}, {R"("any")", 0}, {R"("")", 0},
      {"null", 0},    {"1", -1},      {"true", -1},   {R"("V5")", -1}, {"{}", -1},
  };
  for (const auto& c : cases) {
    // Starting from V6 instead of zero makes the cases that want 0 meaningful: they pass only if
    // the reader really assigns the value, not if it leaves v alone.
    sm::IpVersion v = sm::IpVersion_V6;
    auto st = sm::UnmarshalJSON(c.text, v);
    if (c.want < 0) {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), "invalid ip version string") << c.text;
    } else {
      ASSERT_TRUE(st) << c.text << ": " << st.error().message();
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  sm::HttpMethod m{};
  ASSERT_TRUE(sm::UnmarshalJSON(R"("Post")", m));
  EXPECT_EQ(m, sm::HttpMethod_POST);
  auto bad = sm::UnmarshalJSON(R"("PATCH")", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid HTTP method string");
  sm::CompressionAlgorithm ca{};
  ASSERT_TRUE(sm::UnmarshalJSON(R"("GZIP")", ca));
  EXPECT_EQ(ca, sm::CompressionAlgorithm_gzip);
  sm::DnsProtocol dp{};
  ASSERT_FALSE(sm::UnmarshalJSON(R"("QUIC")", dp));
}

TEST(SmJSON, Reads) {
  sm::Check c;
  // One input mixes the lenient rules: keys in another letter case still match, an unknown key is
  // skipped along with its nested value, and a null job leaves the string as it was.
  ASSERT_TRUE(c.UnmarshalJSON(R"({"ID":5,"TENANTID":9,"unknown":{"x":[1]},"enabled":true,"job":null,)"
                              R"("labels":[{"name":"a","value":"b"},null],"probes":[9223372036854775807,-1],)"
                              R"("settings":{"http":{"method":"post","ipVersion":null,"tlsConfig":{"caCert":"aGk="},)"
                              R"("compression":"deflate"}},"created":1.25})"));
  EXPECT_EQ(c.Id, 5);
  EXPECT_EQ(c.TenantId, 9);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Job, "");
  ASSERT_TRUE(c.Labels);
  ASSERT_EQ(c.Labels->size(), 1u);  // the null element is dropped
  EXPECT_EQ((*c.Labels)[0].Value, "b");
  // The largest int64 has to arrive exactly, so integers cannot be parsed through a double here
  // either.
  EXPECT_EQ(*c.Probes, (std::vector<std::int64_t>{9223372036854775807, -1}));
  ASSERT_TRUE(c.Settings.Http);
  EXPECT_EQ(c.Settings.Http->Method, sm::HttpMethod_POST);
  EXPECT_EQ(c.Settings.Http->IpVersion, sm::IpVersion_Any);
  EXPECT_EQ(c.Settings.Http->TlsConfig->CACert, "hi");
  EXPECT_EQ(c.Settings.Http->Compression, sm::CompressionAlgorithm_deflate);
  EXPECT_EQ(c.Created, 1.25);

  // Exact key before the case-insensitive one, whatever the input order.
  sm::Label l;
  // The exact key comes first in the input, so a reader that let the last match win would end up
  // with folded.
  ASSERT_TRUE(l.UnmarshalJSON(R"({"name":"exact","NAME":"folded"})"));
  EXPECT_EQ(l.Name, "exact");

  // Null keeps a scalar, leaves a list or optional record absent, sets a by-name enum to 0.
  sm::Check n;
  ASSERT_TRUE(n.UnmarshalJSON(R"({"id":null,"labels":null,"probes":[],"settings":null})"));
  EXPECT_EQ(n.Id, 0);
  EXPECT_FALSE(n.Labels);
  ASSERT_TRUE(n.Probes);
  EXPECT_TRUE(n.Probes->empty());
  // Writing the record back proves that the difference between an absent and an empty list
  // survives a full trip: null stays null and [] stays [].
  auto back = n.MarshalJSON();
  ASSERT_TRUE(back);
  EXPECT_NE(back->find(R"("labels":null)"), std::string::npos);
  EXPECT_NE(back->find(R"("probes":[])"), std::string::npos);

  sm::TCPQueryResponse q;
  ASSERT_TRUE(q.UnmarshalJSON(R"({"send":"","expect":null,"startTLS":true})"));
  ASSERT_TRUE(q.Send);
  EXPECT_EQ(*q.Send, "");
  EXPECT_FALSE(q.Expect);
  // The startTLS key appears because it is true; the write cases above, where it is false, expect
  // no such key.
  EXPECT_EQ(q.MarshalJSON().value(), R"({"send":"","expect":null,"startTLS":true})");

  sm::MultiHttpSettings mh;
  ASSERT_TRUE(mh.UnmarshalJSON(R"({"entries":[null,{"checks":[{"type":3}],"assertions":[{"type":1}]}],)"
                               R"("logResponseBodies":true})"));
  ASSERT_EQ(mh.Entries->size(), 1u);
  ASSERT_EQ((*mh.Entries)[0].Assertions.size(), 1u);  // "assertions" is no key of an entry
  EXPECT_EQ((*mh.Entries)[0].Assertions[0].Type, sm::MultiHttpEntryAssertionType_REGEX_ASSERTION);
  // The JSON key is logResponseBodies, although the field is called LogResponses.
  EXPECT_TRUE(mh.LogResponses);

  sm::Probe p;
  ASSERT_TRUE(p.UnmarshalJSON(R"({"latitude":48.8566,"longitude":-122.4194,"capabilities":{}})"));
  EXPECT_EQ(p.Latitude, 48.8566f);
  ASSERT_TRUE(p.Capabilities);
  auto pj = p.MarshalJSON();
  ASSERT_TRUE(pj);
  // The float must be written with the shortest digits that identify it as a float32. Widened to
  // double first, it would print as 48.8566017 and further digits.
  EXPECT_NE(pj->find(R"("latitude":48.8566,"longitude":-122.4194)"), std::string::npos) << *pj;
}

TEST(SmJSON, ReadFailuresKeepTheRecord) {
  // Wrong JSON kinds are reported without the value, while numbers that do not fit quote the value
  // and the type. The two large integers are one above the int64 and int32 maximum. Errors below
  // the top level name the innermost record, such as DnsSettings.port, not the path from Check.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"id":"1"})", "cannot unmarshal string into Check.id"},
      {R"({"id":1.5})", "cannot unmarshal number 1.5 into Check.id of type int64"},
      {R"({"id":9223372036854775808})", "cannot unmarshal number 9223372036854775808 into Check.id of type int64"},
      {R"({"enabled":1})", "cannot unmarshal number into Check.enabled"},
      {R"({"labels":{}})", "cannot unmarshal object into Check.labels"},
      {R"({"settings":[]})", "cannot unmarshal array into CheckSettings"},
      {R"({"settings":{"dns":{"recordType":"AXFR"}}})", "invalid DNS record type string"},
      {R"({"settings":{"dns":{"port":2147483648}}})",
       "cannot unmarshal number 2147483648 into DnsSettings.port of type int32"},
      {R"({"settings":{"scripted":{"script":"not base64!"}}})", "illegal base64 data in ScriptedSettings.script"},
      {"[]", "cannot unmarshal array into Check"},
      {"{", "invalid JSON in Check"},
  };
  for (const auto& c : cases) {
    sm::Check check;
    // A marker set before the read: if a failing parse stored anything into Id, or reset the
    // record first, the 42 would be gone.
    check.Id = 42;
    auto st = check.UnmarshalJSON(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want) << c.text;
    EXPECT_EQ(check.Id, 42) << c.text;
  }
  // Inside the outer object these brackets go past the limit of 1000 levels. They are never
  // closed, yet the depth error is the one expected, so the limit must be applied while descending
  // and also inside values of unknown keys.
  std::string deep(1001, '[');
  sm::Check check;
  auto st = check.UnmarshalJSON(R"({"x":)" + deep);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("nested deeper than 1000 levels"), std::string::npos);

  sm::Probe p;
  auto big = p.UnmarshalJSON(R"({"latitude":1e39})");
  ASSERT_FALSE(big);
  // The message shows 1e+39 where the input said 1e39, so the number is formatted again and not
  // copied from the source text.
  EXPECT_EQ(big.error().message(), "cannot unmarshal number 1e+39 into Probe.latitude of type float32");
  // This decimal is slightly larger in magnitude than the largest float but rounds to it. The
  // range check therefore has to judge the rounded value; comparing the double with the float
  // maximum would refuse it.
  ASSERT_TRUE(p.UnmarshalJSON(R"({"latitude":-3.4028235e38})"));
  EXPECT_EQ(p.Latitude, -std::numeric_limits<float>::max());
}

TEST(SmJSON, Lists) {
  auto checks = sm::Check::UnmarshalJSONList(R"([{"id":7},null,{"id":12}])");
  ASSERT_TRUE(checks);
  // The null element is dropped, not turned into a default check, so the check with id 12 moves up
  // to index 1.
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ((*checks)[1].Id, 12);
  // A bare null counts as an empty list and succeeds, while a single object is an error and is not
  // wrapped into a list of one.
  auto none = sm::Probe::UnmarshalJSONList("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = sm::Probe::UnmarshalJSONList(R"({"id":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot unmarshal object into []Probe");
}

// A check as the service writes it reads back and writes out the same text.
TEST(SmJSON, FullCheckRoundTrip) {
  // The comparison is on exact text, so this literal must stay in the writer's own form: its key
  // order, no whitespace, and no keys that the writer omits. Characters such as < or & would come
  // back escaped and break the match. The empty objects in tlsConfig and
  // failIfHeaderNotMatchesRegexp check that present but default records are kept.
  const std::string text =
      R"({"id":12,"tenantId":3,"frequency":60000,"offset":0,"timeout":3000,"enabled":true,)"
      R"("labels":[{"name":"env","value":"prod"}],"settings":{"http":{"ipVersion":"V4","method":"POST",)"
      R"("headers":["Accept: */*"],"body":"{}","noFollowRedirects":true,"tlsConfig":{"insecureSkipVerify":true,)"
      R"("caCert":"LS0tLQ==","clientCert":"YQ==","clientKey":"Yg==","serverName":"web.example"},)"
      R"("basicAuth":{"username":"u","password":"p"},"bearerToken":"t","proxyURL":"http://proxy.example:3128",)"
      R"("oauth2Config":{"clientId":"c","clientSecret":"s","tokenURL":"https://auth.example/token",)"
      R"("scopes":["a"],"endpointParams":[{"name":"k","value":"v"}],"tlsConfig":{},"proxyURL":"http://p.example"},)"
      R"("proxyConnectHeaders":["X: y"],"failIfSSL":false,"failIfNotSSL":true,"validStatusCodes":[200,301],)"
      R"("validHTTPVersions":["HTTP/1.1"],"failIfBodyMatchesRegexp":["err"],"failIfBodyNotMatchesRegexp":["ok"],)"
      R"("failIfHeaderMatchesRegexp":[{"header":"H","regexp":"x","allowMissing":true}],)"
      R"("failIfHeaderNotMatchesRegexp":[{}],"compression":"identity","cacheBustingQueryParamName":"cb"}},)"
      R"("probes":[1,7],"target":"https://web.example/","job":"web","basicMetricsOnly":true,)"
      R"("alertSensitivity":"low","created":1700000000.123456,"modified":1700000001.5})";
  sm::Check c;
  ASSERT_TRUE(c.UnmarshalJSON(text));
  auto back = c.MarshalJSON();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, text);
  // The version equals the modified time in nanoseconds as decimal text: 1700000001.5 seconds
  // times 10^9. Created has a different value here, so using the wrong field would show.
  EXPECT_EQ(c.ConfigVersion(), "1700000001500000000");
}

}  // namespace
