/*
 * Runs Validate on checks, ad-hoc checks, probes and labels and compares the resulting message
 * with the expected one. Small builders fill in the fields a case does not care about, while an
 * argument or a callback sets the part under test. V then wraps the finished object in a function,
 * the Case table holds these functions, and one loop in Rules calls them. Validate reports a
 * single error, so an object that breaks several rules also shows which rule is tested first. The
 * last test compares errors by identity instead of by text.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "smpb/checks.h"

namespace sm = synthetic_monitoring;

namespace {

// A valid check of the kind that `settings` sets.
sm::Check CheckOf(std::function<void(sm::CheckSettings&)> settings, std::string target, std::int64_t frequency = 60000,
                  std::int64_t timeout = 3000) {
  sm::Check c;
  // A check refuses tenant 0 yet lets -1 through. Probes and ad-hoc checks do the reverse: 0
  // passes and -1 is an invalid tenant ID.
  c.TenantId = 1;
  // One probe id is enough; an empty list gives "invalid check probes".
  c.Probes = std::vector<std::int64_t>{1};
  c.Job = "job";
  // The kind decides what a target may look like: "localhost" is refused for ping and passes for
  // DNS, while TCP wants a port, as in host.example:443.
  c.Target = std::move(target);
  // The lowest frequency depends on the kind. Ping takes 1000 and refuses 999; scripted refuses
  // 59999, one below the default used here.
  c.Frequency = frequency;
  // The timeout is bound by the kind and by the frequency. For HTTP at frequency 120000, 60000
  // passes and 60001 fails; at frequency 30000, 30001 fails although it is well under 60000.
  // Traceroute accepts 30000 and refuses both 29999 and 30001.
  c.Timeout = timeout;
  // The callback fills the check's own settings in place. One that does nothing leaves no kind
  // set, and the check then fails with "invalid check settings".
  settings(c.Settings);
  return c;
}

// These functions fit the callback parameter of both CheckOf and AdHocOf, so they can be passed by
// name. They only add a kind and clear nothing: calling Dns and Scripted on the same settings
// leaves both set, which a table row uses.
void Ping(sm::CheckSettings& s) { s.Ping.emplace(); }
void Http(sm::CheckSettings& s) { s.Http.emplace(); }
// The server must be given, and as a host: an empty one or the bare word "dns" is an "invalid DNS
// server", which would hide the rule a DNS row is about.
void Dns(sm::CheckSettings& s) { s.Dns.emplace().Server = "192.0.2.53"; }
void Tcp(sm::CheckSettings& s) { s.Tcp.emplace(); }
// Rows using this pass 120000 and 30000 themselves, because CheckOf's default timeout of 3000 is
// not the 30000 that traceroute wants.
void Traceroute(sm::CheckSettings& s) { s.Traceroute.emplace(); }
// Any text will do as long as it is not empty; an empty script is an error of its own.
void Scripted(sm::CheckSettings& s) { s.Scripted.emplace().Script = "x"; }

// These shortcuts keep the default frequency of 60000 and timeout of 3000. Rows about those two
// numbers call CheckOf directly.
sm::Check PingTo(std::string target) { return CheckOf(Ping, std::move(target)); }
// An IPv6 address needs brackets to set it apart from the port: "[2001:db8::1]:53" passes,
// "2001:db8::1:53" does not.
sm::Check TcpTo(std::string target) { return CheckOf(Tcp, std::move(target)); }
sm::Check HttpTo(std::string target) { return CheckOf(Http, std::move(target)); }
// A single word such as "example" is refused, but "example." with its closing dot passes, and so
// does "localhost" with or without one.
sm::Check DnsOf(std::string target) { return CheckOf(Dns, std::move(target)); }

// Takes the object by value, lets f change that copy and returns it, so a deviation can be written
// inside one table row. R is deduced, which lets the same helper serve checks and ad-hoc checks.
template <typename R, typename F>
R With(R c, F f) {
  f(c);
  return c;
}

// Builds an HTTP check with a valid URL and lets f change its settings. Header rows show how
// narrow the rule is: "X-Test:" with nothing after the colon passes, while "X-Test : a" with a
// blank before it fails.
sm::Check HttpWith(std::function<void(sm::HttpSettings&)> f) {
  // Dereferencing Http relies on HttpTo having set it. Capturing f by reference is enough because
  // With calls the lambda before it returns.
  return With(HttpTo("https://web.example/"), [&](sm::Check& c) { f(*c.Settings.Http); });
}

// An entry that is acceptable as it stands. The URL may start with a variable: "${base}/path"
// passes, whereas an ftp URL is still refused.
sm::MultiHttpEntry Entry(std::string url = "https://web.example/") {
  sm::MultiHttpEntry e;
  // Creating the request is what makes the entry usable; a default MultiHttpEntry without one
  // gives "invalid multi-http targets".
  e.Request.emplace().Url = std::move(url);
  return e;
}

// The number of entries is a rule in itself: ten pass, eleven are "too many multi-http targets",
// and none at all is "invalid multi-http targets".
sm::Check Multi(std::vector<sm::MultiHttpEntry> entries) {
  // The check's own target is a fixed valid URL, so errors come from the entries. The lambda
  // refers to entries only while CheckOf runs, and copies them into the settings.
  return CheckOf([&](sm::CheckSettings& s) { s.Multihttp.emplace().Entries = entries; }, "https://web.example/");
}

// One valid entry changed by f. Callbacks may use e.Request at once, since Entry has created it,
// but must create the body themselves.
sm::Check EntryWith(std::function<void(sm::MultiHttpEntry&)> f) {
  auto e = Entry();
  f(e);
  return Multi({e});
}

// Builds a check whose single entry has a single assertion. Type and subject together decide
// whether value and expression are required, allowed or forbidden, so rows vary all four.
sm::Check AssertionOf(sm::MultiHttpEntryAssertionType t, sm::MultiHttpEntryAssertionSubjectVariant subject,
                      std::string value, std::string expression) {
  return EntryWith([&](sm::MultiHttpEntry& e) {
    // The reference stays good because nothing else is added to Assertions while it is in use.
    auto& a = e.Assertions.emplace_back();
    // May be a number outside the enum: type 4 gives "invalid multi-http assertion".
    a.Type = t;
    // With value "1" and expression "$.a", a JSON path value passes on the default subject and
    // fails on the response body.
    a.Subject = subject;
    // A text assertion without a value is "missing value", while a JSON path assertion is refused
    // for having one.
    a.Value = value;
    // A text assertion may have an expression when it looks at response headers, such as
    // "Content-Type", but not when it looks at the body.
    a.Expression = expression;
  });
}

// A probe needs no more than a name to pass; its tenant may stay 0.
sm::Probe ProbeOf(std::function<void(sm::Probe&)> f) {
  sm::Probe p;
  p.Name = "p";
  // Runs after the name is set, so a callback can also clear it to reach "invalid probe name".
  // Latitude rows bracket the limit: 90 passes, 90.5 fails.
  f(p);
  return p;
}

// Sets neither job, frequency nor tenant, and the result still passes with suitable settings,
// target and timeout.
sm::AdHocCheck AdHocOf(std::function<void(sm::CheckSettings&)> settings, std::string target, std::int64_t timeout) {
  sm::AdHocCheck a;
  a.Probes = std::vector<std::int64_t>{1};
  a.Target = std::move(target);
  // There is no frequency to compare with, so the kind alone sets the limit: ping fails at 60001,
  // traceroute passes at 30000 and fails at 31000.
  a.Timeout = timeout;
  settings(a.Settings);
  return a;
}

// One row of the table in Rules. The name is printed when the row fails, which is the way to find
// it, as the loop gives no index.
struct Case {
  std::string name;
  // A function instead of an object, so that checks, ad-hoc checks, probes and labels fit in one
  // array.
  std::function<core::Status()> validate;
  std::string want;  // empty: acceptable
};

// Wraps any object that has Validate. The lambda keeps its own copy of r, because the temporaries
// built in a table row are gone by the time the loop calls it.
template <typename R>
std::function<core::Status()> V(R r) {
  return [r] { return r.Validate(); };
}

// Keeps order and duplicates as given. Rows rely on that: "env" twice is an error on a check but
// passes on a probe, which in turn refuses a fourth label.
std::vector<sm::Label> Labels(std::initializer_list<std::pair<std::string, std::string>> l) {
  std::vector<sm::Label> out;
  for (auto& [n, v] : l) out.push_back({n, v});
  return out;
}

// Rows come in pairs around many limits, one value that passes and its neighbour that fails. When
// a limit changes, both rows of its pair have to move.
TEST(SmValidate, Rules) {
  // Used for a check and for an ad-hoc check with different outcomes. The check fails on length
  // with "invalid target value"; the ad-hoc check has no such rule and fails later with "invalid
  // ping hostname".
  const std::string longTarget = "a." + std::string(2047, 'b');  // 2049 bytes
  // Each row gives a name, the call and the exact message, empty when the object must pass. Some
  // rows fix the order of rules. With DNS and scripted both set at frequency 1000, the answer is
  // "invalid check settings" and not a frequency error, although scripted alone refuses even
  // 59999: the ranges are taken from DNS, and the double settings are found afterwards.
  const Case cases[] = {
      // Check fields, in rule order.
      {"valid ping check", V(PingTo("host.example")), ""},
      {"tenant 0", V(With(PingTo("host.example"), [](sm::Check& c) { c.TenantId = 0; })), "invalid tenant ID"},
      {"negative tenant passes", V(With(PingTo("host.example"), [](sm::Check& c) { c.TenantId = -1; })), ""},
      {"no probes", V(With(PingTo("host.example"), [](sm::Check& c) { c.Probes.emplace(); })),
       "invalid check probes"},
      {"no target", V(PingTo("")), "invalid check target"},
      {"no job", V(With(PingTo("host.example"), [](sm::Check& c) { c.Job.clear(); })), "invalid check job"},
      {"no settings", V(CheckOf([](sm::CheckSettings&) {}, "host.example")), "invalid check settings"},
      {"two kinds: DNS ranges, then settings",
       V(CheckOf([](sm::CheckSettings& s) { Dns(s), Scripted(s); }, "a.b", 1000, 1000)), "invalid check settings"},
      // Frequency and timeout by kind.
      {"ping frequency 999", V(CheckOf(Ping, "host.example", 999, 999)), "invalid check frequency"},
      {"ping frequency 1000", V(CheckOf(Ping, "host.example", 1000, 1000)), ""},
      {"scripted frequency 59999", V(CheckOf(Scripted, "x", 59999)), "invalid check frequency"},
      {"traceroute 120000/30000", V(CheckOf(Traceroute, "host.example", 120000, 30000)), ""},
      {"traceroute timeout 29999", V(CheckOf(Traceroute, "host.example", 120000, 29999)), "invalid check timeout"},
      {"traceroute timeout 30001", V(CheckOf(Traceroute, "host.example", 120000, 30001)), "invalid check timeout"},
      {"HTTP timeout above frequency", V(CheckOf(Http, "https://web.example", 30000, 30001)),
       "invalid check timeout"},
      {"HTTP timeout 60000", V(CheckOf(Http, "https://web.example", 120000, 60000)), ""},
      {"HTTP timeout 60001", V(CheckOf(Http, "https://web.example", 120000, 60001)), "invalid check timeout"},
      // Labels.
      {"duplicate check label",
       V(With(PingTo("host.example"), [](sm::Check& c) { c.Labels = Labels({{"env", "a"}, {"env", "b"}}); })),
       "label name env: duplicate label name"},
      {"label names _, 9lives, a_b",
       V(With(PingTo("host.example"), [](sm::Check& c) { c.Labels = Labels({{"_", "1"}, {"9lives", "2"}, {"a_b", "3"}}); })),
       ""},
      {"label name a-b", V(sm::Label{"a-b", "v"}), "invalid label name"},
      {"label name a.b", V(sm::Label{"a.b", "v"}), "invalid label name"},
      {"label name non-ASCII", V(sm::Label{"caf\xc3\xa9", "v"}), "invalid label name"},
      {"label name 129 bytes", V(sm::Label{std::string(129, 'a'), "v"}), "invalid label name"},
      {"label name 128 bytes", V(sm::Label{std::string(128, 'a'), "v"}), ""},
      {"empty label value", V(sm::Label{"a", ""}), "invalid label value"},
      // Targets by kind.
      {"ping IPv4", V(PingTo("192.0.2.1")), ""},
      {"ping IPv6", V(PingTo("2001:db8::1")), ""},
      {"ping localhost", V(PingTo("localhost")), "invalid ping hostname"},
      {"ping trailing dot", V(PingTo("host.example.")), "invalid ping hostname"},
      {"ping leading dash", V(PingTo("-a.example")), "invalid ping hostname"},
      {"ping numeric last element", V(PingTo("a.123")), "invalid ping hostname"},
      {"ping numeric first element", V(PingTo("123.a")), ""},
      {"traceroute single name", V(CheckOf(Traceroute, "localhost", 120000, 30000)), "invalid traceroute hostname"},
      {"TCP host and port", V(TcpTo("host.example:443")), ""},
      {"TCP bracketed IPv6", V(TcpTo("[2001:db8::1]:53")), ""},
      {"TCP without port", V(TcpTo("host.example")), "invalid check target"},
      {"TCP unbracketed IPv6", V(TcpTo("2001:db8::1:53")), "invalid check target"},
      {"TCP port 0", V(TcpTo("host.example:0")), "invalid port"},
      {"TCP port 65536", V(TcpTo("host.example:65536")), "invalid port"},
      {"TCP localhost", V(TcpTo("localhost:80")), "invalid hostname"},
      {"gRPC like TCP", V(CheckOf([](sm::CheckSettings& s) { s.Grpc.emplace(); }, "grpc.example")),
       "invalid check target"},
      {"HTTPS without port", V(HttpTo("https://web.example")), ""},
      {"HTTPS port and path", V(HttpTo("https://web.example:8443/status?x=1")), ""},
      {"HTTP scheme in capitals", V(HttpTo("HTTP://web.example/")), ""},
      {"FTP", V(HttpTo("ftp://web.example/")), "invalid HTTP URL"},
      {"blank before URL", V(HttpTo(" https://web.example/")), "invalid HTTP URL"},
      {"no-break space after URL", V(HttpTo("https://web.example/\u00a0")), "invalid HTTP URL"},
      {"not a URL", V(HttpTo("https://web.example:port/")), "invalid HTTP URL"},
      {"user name", V(HttpTo("https://user@web.example/")), "HTTP URL contains username"},
      {"user and password", V(HttpTo("https://user:pw@web.example/")), "HTTP URL contains username and password"},
      {"HTTP localhost", V(HttpTo("http://localhost/")), "invalid hostname"},
      {"HTTP no host", V(HttpTo("https:///path")), "invalid hostname"},
      {"HTTP IPv6 host", V(HttpTo("https://[2001:db8::1]/")), ""},
      {"HTTP port 0", V(HttpTo("http://web.example:0/")), "invalid port"},
      {"DNS localhost", V(DnsOf("localhost")), ""},
      {"DNS trailing dot", V(DnsOf("example.")), ""},
      {"DNS localhost with dot", V(DnsOf("localhost.")), ""},
      {"DNS a.b.c", V(DnsOf("a.b.c")), ""},
      {"DNS empty element", V(DnsOf("a..b")), "invalid DNS name"},
      {"DNS single word", V(DnsOf("example")), "invalid DNS name"},
      {"DNS 64-byte element", V(DnsOf(std::string(64, 'a') + ".example")), "invalid DNS name"},
      {"target of 2049 bytes", V(PingTo(longTarget)), "invalid target value"},
      // Settings.
      {"payload 65499", V(With(PingTo("host.example"), [](sm::Check& c) { c.Settings.Ping->PayloadSize = 65499; })), ""},
      {"payload 65500", V(With(PingTo("host.example"), [](sm::Check& c) { c.Settings.Ping->PayloadSize = 65500; })),
       "invalid ping payload size"},
      {"payload -1", V(With(PingTo("host.example"), [](sm::Check& c) { c.Settings.Ping->PayloadSize = -1; })),
       "invalid ping payload size"},
      {"packets 10", V(With(PingTo("host.example"), [](sm::Check& c) { c.Settings.Ping->PacketCount = 10; })), ""},
      {"packets 11", V(With(PingTo("host.example"), [](sm::Check& c) { c.Settings.Ping->PacketCount = 11; })),
       "invalid ping packet count"},
      {"packets -1", V(With(PingTo("host.example"), [](sm::Check& c) { c.Settings.Ping->PacketCount = -1; })),
       "invalid ping packet count"},
      {"DNS port 0 and 65535", V(With(DnsOf("a.b"), [](sm::Check& c) { c.Settings.Dns->Port = 65535; })), ""},
      {"DNS port 65536", V(With(DnsOf("a.b"), [](sm::Check& c) { c.Settings.Dns->Port = 65536; })),
       "invalid DNS port"},
      {"DNS port -1", V(With(DnsOf("a.b"), [](sm::Check& c) { c.Settings.Dns->Port = -1; })), "invalid DNS port"},
      {"DNS server missing", V(With(DnsOf("a.b"), [](sm::Check& c) { c.Settings.Dns->Server.clear(); })),
       "invalid DNS server"},
      {"DNS server not a host", V(With(DnsOf("a.b"), [](sm::Check& c) { c.Settings.Dns->Server = "dns"; })),
       "invalid DNS server"},
      {"empty script", V(CheckOf([](sm::CheckSettings& s) { s.Scripted.emplace().Script = ""; }, "x")),
       "invalid Loadix script"},
      {"no browser script", V(CheckOf([](sm::CheckSettings& s) { s.Browser.emplace(); }, "x")),
       "invalid Loadix script"},
      {"header with blank value", V(HttpWith([](sm::HttpSettings& h) { h.Headers = {"X-Test: a b", "X-Test:"}; })), ""},
      {"header without colon", V(HttpWith([](sm::HttpSettings& h) { h.Headers = {"X-Test"}; })),
       "invalid HTTP headers"},
      {"header name with blank", V(HttpWith([](sm::HttpSettings& h) { h.Headers = {"X Test: a"}; })),
       "invalid HTTP headers"},
      {"blank before colon", V(HttpWith([](sm::HttpSettings& h) { h.Headers = {"X-Test : a"}; })),
       "invalid HTTP headers"},
      {"control in value", V(HttpWith([](sm::HttpSettings& h) { h.Headers = {"X-Test: a\x01" "b"}; })),
       "invalid HTTP headers"},
      {"proxy URL socks5", V(HttpWith([](sm::HttpSettings& h) { h.ProxyURL = "socks5://proxy.example:1080"; })),
       "invalid proxy URL"},
      {"proxy headers without proxy", V(HttpWith([](sm::HttpSettings& h) { h.ProxyConnectHeaders = {"A: b"}; })),
       "invalid proxy settings"},
      {"bad proxy header", V(HttpWith([](sm::HttpSettings& h) {
         // The proxy URL has to be valid and present, or the row would end in "invalid proxy URL"
         // or "invalid proxy settings" before the header "A", which lacks a colon, is reported.
         h.ProxyURL = "http://proxy.example:3128";
         h.ProxyConnectHeaders = {"A"};
       })),
       "invalid HTTP proxy connect headers"},
      {"body regexp", V(HttpWith([](sm::HttpSettings& h) { h.FailIfBodyMatchesRegexp = {"ok", "("}; })),
       "invalid HTTP fail if body matches regexp"},
      {"body not regexp", V(HttpWith([](sm::HttpSettings& h) { h.FailIfBodyNotMatchesRegexp = {"a{2,1}"}; })),
       "invalid HTTP fail if body not matches regexp"},
      {"header regexp", V(HttpWith([](sm::HttpSettings& h) { h.FailIfHeaderMatchesRegexp = {{"", "[", false}}; })),
       "invalid HTTP fail if header matches regexp"},
      {"header not regexp",
       V(HttpWith([](sm::HttpSettings& h) { h.FailIfHeaderNotMatchesRegexp = {{"bad name", "(?P<x>a)", false}, {"", "(?<", false}}; })),
       "invalid HTTP fail if header not matches regexp"},
      // Multi-step HTTP.
      {"no entries", V(Multi({})), "invalid multi-http targets"},
      {"11 entries", V(Multi(std::vector<sm::MultiHttpEntry>(11, Entry()))), "too many multi-http targets"},
      {"10 entries", V(Multi(std::vector<sm::MultiHttpEntry>(10, Entry()))), ""},
      {"entry without request", V(Multi({sm::MultiHttpEntry{}})), "invalid multi-http targets"},
      {"URL with variable", V(Multi({Entry("${base}/path")})), ""},
      {"request URL", V(Multi({Entry("ftp://web.example/")})), "invalid HTTP URL"},
      {"request method 8",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Method = static_cast<sm::HttpMethod>(8); })),
       "invalid HTTP method value"},
      {"request header name", V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Headers = {{"a b", "v"}}; })),
       "invalid HTTP headers"},
      {"request header value not trimmed",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Headers = {{"A", "v\n"}}; })), "invalid HTTP headers"},
      {"query field name", V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->QueryFields = {{"", "v"}}; })),
       "invalid query field name"},
      {"body with parameters",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Body.emplace().ContentType = "application/json; charset=utf-8"; })),
       ""},
      {"two media types",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Body.emplace().ContentType = "text/plain, application/json"; })),
       ""},
      {"type without subtype",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Body.emplace().ContentType = "text/"; })),
       "invalid HTTP request body content type"},
      {"empty content type", V(EntryWith([](sm::MultiHttpEntry& e) { e.Request->Body.emplace(); })),
       "invalid HTTP request body content type"},
      {"content encoding control", V(EntryWith([](sm::MultiHttpEntry& e) {
         // Must be a valid type: an empty one gives the same message as a bad encoding, so the row
         // would pass without testing the encoding.
         e.Request->Body.emplace().ContentType = "text/plain";
         // The trailing carriage return is a control character, which is what gets "gzip" refused.
         e.Request->Body->ContentEncoding = "gzip\r";
       })),
       "invalid HTTP request body content type"},
      {"6 assertions",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Assertions.assign(6, {sm::MultiHttpEntryAssertionType_TEXT, {}, {}, "", "v"}); })),
       "too many multi-http assertions"},
      {"6 variables", V(EntryWith([](sm::MultiHttpEntry& e) { e.Variables.resize(6); })),
       "too many multi-http variables"},
      {"variable names repeat", V(EntryWith([](sm::MultiHttpEntry& e) {
         // The types and expressions differ and only the name "v" repeats, so uniqueness goes by
         // name alone.
         e.Variables = {{sm::MultiHttpEntryVariableType_JSON_PATH, "v", "$.a", ""},
                        {sm::MultiHttpEntryVariableType_REGEX, "v", "a(.*)", ""}};
       })),
       "multi-http variable names must be unique"},
      {"variable attribute on regex", V(EntryWith([](sm::MultiHttpEntry& e) {
         // The last field is the attribute. A regex variable may not have one.
         e.Variables = {{sm::MultiHttpEntryVariableType_REGEX, "v", "a", "href"}};
       })),
       "invalid multi-http variable"},
      {"variable attribute on CSS selector", V(EntryWith([](sm::MultiHttpEntry& e) {
         // Same fields as the regex row above except for the type, which shows that a CSS selector
         // may have an attribute.
         e.Variables = {{sm::MultiHttpEntryVariableType_CSS_SELECTOR, "v", "a", "href"}};
       })),
       ""},
      {"variable without expression",
       V(EntryWith([](sm::MultiHttpEntry& e) { e.Variables = {{sm::MultiHttpEntryVariableType_JSON_PATH, "v", "", ""}}; })),
       "invalid multi-http variable"},
      {"text on headers with expression",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_TEXT, sm::MultiHttpEntryAssertionSubjectVariant_RESPONSE_HEADERS,
                     "v", "Content-Type")),
       ""},
      {"text on body with expression",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_TEXT, sm::MultiHttpEntryAssertionSubjectVariant_RESPONSE_BODY, "v",
                     "x")),
       "invalid multi-http assertion, expression not allowed"},
      {"text without value",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_TEXT, sm::MultiHttpEntryAssertionSubjectVariant_RESPONSE_BODY, "",
                     "")),
       "invalid multi-http assertion, missing value"},
      {"JSON path value on body",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_JSON_PATH_VALUE,
                     sm::MultiHttpEntryAssertionSubjectVariant_RESPONSE_BODY, "1", "$.a")),
       "invalid multi-http assertion"},
      {"JSON path value",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_JSON_PATH_VALUE,
                     sm::MultiHttpEntryAssertionSubjectVariant_DEFAULT_SUBJECT, "1", "$.a")),
       ""},
      {"JSON path assertion with value",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_JSON_PATH_ASSERTION,
                     sm::MultiHttpEntryAssertionSubjectVariant_DEFAULT_SUBJECT, "1", "$.a")),
       "invalid multi-http assertion"},
      {"regex assertion on headers",
       V(AssertionOf(sm::MultiHttpEntryAssertionType_REGEX_ASSERTION,
                     sm::MultiHttpEntryAssertionSubjectVariant_RESPONSE_HEADERS, "", "a.*")),
       ""},
      {"assertion type 4",
       V(AssertionOf(static_cast<sm::MultiHttpEntryAssertionType>(4),
                     sm::MultiHttpEntryAssertionSubjectVariant_DEFAULT_SUBJECT, "", "a")),
       "invalid multi-http assertion"},
      // Probes.
      {"probe tenant 0", V(ProbeOf([](sm::Probe&) {})), ""},
      {"probe tenant -1", V(ProbeOf([](sm::Probe& p) { p.TenantId = -1; })), "invalid tenant ID"},
      {"probe without name", V(ProbeOf([](sm::Probe& p) { p.Name.clear(); })), "invalid probe name"},
      {"probe labels may repeat", V(ProbeOf([](sm::Probe& p) { p.Labels = Labels({{"env", "a"}, {"env", "b"}}); })), ""},
      {"fourth probe label",
       V(ProbeOf([](sm::Probe& p) { p.Labels = Labels({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}); })),
       "too many probe labels"},
      {"probe label value", V(ProbeOf([](sm::Probe& p) { p.Labels = Labels({{"a", ""}}); })), "invalid label value"},
      {"latitude 90", V(ProbeOf([](sm::Probe& p) { p.Latitude = 90; })), ""},
      {"latitude 90.5", V(ProbeOf([](sm::Probe& p) { p.Latitude = 90.5f; })), "invalid probe latitude"},
      {"longitude -180.5", V(ProbeOf([](sm::Probe& p) { p.Longitude = -180.5f; })), "invalid probe longitude"},
      // Ad-hoc checks.
      {"ad-hoc tenant 0", V(AdHocOf(Ping, "host.example", 1000)), ""},
      {"ad-hoc tenant -1",
       V(With(AdHocOf(Ping, "host.example", 1000), [](sm::AdHocCheck& a) { a.TenantId = -1; })), "invalid tenant ID"},
      {"ad-hoc timeout 60001", V(AdHocOf(Ping, "host.example", 60001)), "invalid check timeout"},
      {"ad-hoc traceroute 30000", V(AdHocOf(Traceroute, "host.example", 30000)), ""},
      {"ad-hoc traceroute 31000", V(AdHocOf(Traceroute, "host.example", 31000)), "invalid check timeout"},
      {"ad-hoc long target: kind rule only", V(AdHocOf(Ping, longTarget, 1000)), "invalid ping hostname"},
      {"ad-hoc without settings", V(AdHocOf([](sm::CheckSettings&) {}, "host.example", 1000)),
       "invalid check settings"},
  };
  // A row that wrongly fails is recorded and the loop goes on. A row that wrongly passes ends the
  // whole test at ASSERT_FALSE, so later rows are not run then.
  for (const auto& c : cases) {
    auto st = c.validate();
    if (c.want.empty()) {
      // The streamed part is evaluated only if the expectation fails, so error() is not called on
      // a good status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Compares the full text, so rewording a message, or adding context to it, breaks its rows.
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// Callers can test for a particular error with Is, without looking at the text.
TEST(SmValidate, ErrorsAreFixedValues) {
  auto st = TcpTo("host.example:0").Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sm::ErrInvalidPort));
  // This error's text names the label, as in "label name env: duplicate label name" above, yet Is
  // still finds the fixed error in it.
  auto dup = With(PingTo("host.example"), [](sm::Check& c) { c.Labels = Labels({{"a", "1"}, {"a", "2"}}); }).Validate();
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(sm::ErrDuplicateLabelName));
  EXPECT_TRUE(sm::Validate(sm::HttpMethod_TRACE));
  // Covers the number below the enum; the table has 8, the one above it. TRACE is the last valid
  // method.
  EXPECT_TRUE(sm::Validate(static_cast<sm::HttpMethod>(-1)).error().Is(sm::ErrInvalidHttpMethodValue));
}

}  // namespace
