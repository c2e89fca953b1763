/*
 * Checks the synthetic-monitoring records' protobuf encoding, decoding, text form, JSON form and
 * schema registration. Two tables pin single cases as hex bytes; further cases cover merging,
 * buffer handling and descriptors. The tests below them run the protoc program as an independent
 * judge: each record from a fixture file is encoded by protoc, and the C++ code has to give the
 * same bytes and survive the way through text and JSON. These tests need protoc and gzip on the
 * path, and the source tree in STOCKWRIGHT_SOURCE or the working directory.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "smpb/checks.h"
#include "smpb/registry.h"

namespace sm = synthetic_monitoring;
namespace fs = std::filesystem;

namespace {

// Writes bytes in the notation of the tables: two upper-case digits each, one space between. The
// loop variable is unsigned so that bytes from 80 up do not become negative numbers.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// The reverse of Hex. Any white space separates bytes, so pieces joined with extra spaces still
// read correctly.
std::string Bytes(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// Repeat("FF", 3) gives "FF FF FF", with no space at either end; callers add their own where they
// join it to other bytes.
std::string Repeat(const char* hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + hex;
  return out;
}

// Hides the record type behind one signature, so that a single table can hold all kinds. The
// record is captured by value and encoded only when the row runs. A failed Marshal gives a text
// whose hex form matches no row.
template <typename R>
std::function<std::pair<std::string, std::size_t>()> Enc(R r) {
  return [r] {
    auto b = r.Marshal();
    return std::make_pair(b ? *b : "marshal failed", r.Size());
  };
}

// Builds a record inside a table row. R cannot be deduced and is named by the caller; F is the
// lambda that fills in the fields.
template <typename R, typename F>
R Make(F f) {
  R r;
  f(r);
  return r;
}

TEST(SmBinary, Encodes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A key is the field number times 8 plus the wire type, so 42 is field 8 with type 2. Zero
  // scalars, empty strings and unset optional records are left out, but a record held by value is
  // always written: even an empty Check gives "42 00" for its settings. An optional record that is
  // set but empty is written with length 0.
  const struct {
    const char* name;
    std::function<std::pair<std::string, std::size_t>()> encode;
    std::string want;
  } cases[] = {
      {"zero check", Enc(sm::Check{}), "42 00"},
      {"check with probes and target", Enc(Make<sm::Check>([](sm::Check& c) {
         // Probes go out as one packed run, 4A 03 01 AC 02: field 9, three bytes, then 1 and 300.
         // 300 is AC 02 because the low seven bits come first: 2C is 44, and 2 times 128 is 256.
         c.Id = 1;
         c.Enabled = true;
         c.Settings.Ping.emplace();
         c.Probes = std::vector<std::int64_t>{1, 300};
         c.Target = "a";
       })),
       "08 01 30 01 42 02 0A 00 4A 03 01 AC 02 52 01 61"},
      {"check with label and created", Enc(Make<sm::Check>([](sm::Check& c) {
         // 60000 becomes E0 D4 03: 96 + 84 * 128 + 3 * 16384. The label takes 5 bytes for the name
         // and 6 for the value, hence the length 0B. The key A1 06 is 33 + 6 * 128 = 801, field
         // 100 with wire type 1, followed by the double's eight bytes, lowest first.
         c.Id = 5;
         c.Frequency = 60000;
         c.Labels = std::vector<sm::Label>{{"env", "prod"}};
         c.Created = 1.5;
       })),
       "08 05 18 E0 D4 03 3A 0B 0A 03 65 6E 76 12 04 70 72 6F 64 42 00 A1 06 00 00 00 00 00 00 F8 3F"},
      {"negative probe", Enc(Make<sm::Check>([](sm::Check& c) { c.Probes = std::vector<std::int64_t>{-1}; })),
       "42 00 4A 0A " + Repeat("FF", 9) + " 01"},
      {"created -0", Enc(Make<sm::Check>([](sm::Check& c) { c.Created = -0.0; })), "42 00"},
      {"created NaN", Enc(Make<sm::Check>([&](sm::Check& c) { c.Created = nan; })),
       "42 00 A1 06 00 00 00 00 00 00 F8 7F"},
      {"label with empty value", Enc(sm::Label{"env", ""}), "0A 03 65 6E 76"},
      {"two kinds", Enc(Make<sm::CheckSettings>([](sm::CheckSettings& s) {
         // Settings do not exclude each other in the encoding: with two kinds set, both are
         // written, in field order.
         s.Ping.emplace();
         s.Http.emplace();
       })),
       "0A 00 12 00"},
      {"empty HTTP settings", Enc(sm::HttpSettings{}), ""},
      {"status codes", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) { h.ValidStatusCodes = {200, 301}; })),
       "D2 0C 04 C8 01 AD 02"},
      {"negative status code", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) { h.ValidStatusCodes = {-1}; })),
       "D2 0C 0A " + Repeat("FF", 9) + " 01"},
      {"packet count", Enc(Make<sm::PingSettings>([](sm::PingSettings& p) { p.PacketCount = 3; })), "A0 38 03"},
      {"cache busting", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) { h.CacheBustingQueryParamName = "cb"; })),
       "A2 38 02 63 62"},
      {"fail if SSL", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) { h.FailIfSSL = true; })), "C0 0C 01"},
      {"compression", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) {
         // The key 80 0D is 13 * 128 = 1664, field 208 with wire type 0, followed by the value 2
         // for gzip.
         h.Compression = sm::CompressionAlgorithm_gzip;
       })),
       "80 0D 02"},
      {"empty TLS config", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) { h.TlsConfig.emplace(); })),
       "A2 06 00"},
      {"empty header rule", Enc(Make<sm::HttpSettings>([](sm::HttpSettings& h) { h.FailIfHeaderMatchesRegexp.emplace_back(); })),
       "F2 0C 00"},
      {"empty CA certificate", Enc(Make<sm::TLSConfig>([](sm::TLSConfig& t) { t.CACert = std::string(); })), ""},
      {"rcodes", Enc(Make<sm::DnsSettings>([](sm::DnsSettings& d) { d.ValidRCodes = {"NOERROR"}; })),
       "C2 0C 07 4E 4F 45 52 52 4F 52"},
      {"empty answer validator", Enc(Make<sm::DnsSettings>([](sm::DnsSettings& d) { d.ValidateAnswer.emplace(); })),
       "CA 0C 00"},
      {"negative port", Enc(Make<sm::DnsSettings>([](sm::DnsSettings& d) { d.Port = -1; })),
       "20 " + Repeat("FF", 9) + " 01"},
      {"TCP steps", Enc(Make<sm::TcpSettings>([](sm::TcpSettings& t) {
         // The first step stays empty and still takes its place as 2A 00, or the number of steps
         // would change on the way. emplace_back returns the new element, so Send is set on the
         // second step only.
         t.QueryResponse.emplace_back();
         t.QueryResponse.emplace_back().Send = "x";
       })),
       "2A 00 2A 03 0A 01 78"},
      {"empty capabilities", Enc(Make<sm::Probe>([](sm::Probe& p) { p.Capabilities.emplace(); })), "B2 06 00"},
      {"probe floats", Enc(Make<sm::Probe>([](sm::Probe& p) { p.Latitude = 1.5f; })), "25 00 00 C0 3F"},
      {"zero tenant", Enc(sm::Tenant{}), ""},
      {"empty limits", Enc(Make<sm::Tenant>([](sm::Tenant& t) { t.Limits.emplace(); })), "42 00"},
      {"tenant created", Enc(Make<sm::Tenant>([](sm::Tenant& t) { t.Created = 1.5; })),
       "A1 06 00 00 00 00 00 00 F8 3F"},
      {"tenant created -0", Enc(Make<sm::Tenant>([](sm::Tenant& t) { t.Created = -0.0; })), ""},
      {"empty multi-step settings", Enc(sm::MultiHttpSettings{}), ""},
      {"log responses", Enc(Make<sm::MultiHttpSettings>([](sm::MultiHttpSettings& m) { m.LogResponses = true; })),
       "10 01"},
      {"GET without URL", Enc(sm::MultiHttpEntryRequest{}), ""},
      {"method -1", Enc(Make<sm::MultiHttpEntryRequest>([](sm::MultiHttpEntryRequest& r) {
         // A value with no enumerator. Negative numbers are widened to 64 bits first, so they take
         // ten bytes: nine FF and 01. GET has the value 0 and is therefore left out in the row
         // before.
         r.Method = static_cast<sm::HttpMethod>(-1);
       })),
       "08 " + Repeat("FF", 9) + " 01"},
      {"zero register result", Enc(sm::RegisterProbeResult{}), "0A 00 12 00"},
      {"zero check change", Enc(sm::CheckChange{}), "12 02 42 00"},
      {"zero ad-hoc request", Enc(sm::AdHocRequest{}), "0A 02 22 00"},
      {"ping 0", Enc(sm::PingRequest{}), ""},
      {"ping 1", Enc(sm::PingRequest{1}), "08 01"},
      {"ping -1", Enc(sm::PingRequest{-1}), "08 " + Repeat("FF", 9) + " 01"},
      {"first batch", Enc(Make<sm::Changes>([](sm::Changes& c) { c.IsDeltaFirstBatch = true; })), "18 01"},
      {"probe state entry", Enc(Make<sm::ProbeState>([](sm::ProbeState& p) { p.Checks.emplace().emplace_back(); })),
       "0A 00"},
      {"ad-hoc check", Enc(Make<sm::AdHocCheck>([](sm::AdHocCheck& a) { a.Probes = std::vector<std::int64_t>{1, 2}; })),
       "22 00 2A 02 01 02"},
      {"entity NaN", Enc(Make<sm::EntityRef>([&](sm::EntityRef& e) { e.LastModified = nan; })),
       "11 00 00 00 00 00 00 F8 7F"},
      {"region", Enc(Make<sm::RegionTelemetry>([](sm::RegionTelemetry& r) { r.RegionId = 3; })), "10 03"},
      {"duration -0", Enc(Make<sm::CheckClassTelemetry>([](sm::CheckClassTelemetry& c) { c.Duration = -0.0f; })), ""},
      {"void", Enc(sm::Void{}), ""},
  };
  for (const auto& c : cases) {
    auto [bytes, size] = c.encode();
    EXPECT_EQ(Hex(bytes), c.want) << c.name;
    // Size works out the length without the bytes at hand, so it has to agree with Marshal for
    // each row; the lengths of nested records depend on it too.
    EXPECT_EQ(size, bytes.size()) << c.name;
  }
}

// Decodes into a fresh record and answers its text form, so that one string column can hold both
// results and errors.
template <typename R>
std::function<std::string(std::string_view)> Dec() {
  return [](std::string_view in) {
    R r;
    auto st = r.Unmarshal(in);
    return st ? r.String() : "error: " + st.error().message();
  };
}

// Known fields are strict about their wire type, except that repeated numbers take both the packed
// and the unpacked form, even mixed. Unknown fields are skipped, but still have to be well formed.
// On repetition a scalar keeps the last value, a list grows, and an embedded record is merged.
TEST(SmBinary, Decodes) {
  // Eleven bytes, ten of them asking for another one. A 64-bit varint has at most ten bytes, so
  // this overflows as a key and as a value.
  const std::string overflow = Repeat("FF", 10) + " 01";
  // Groups are skipped by depth. In "7B 7B 08 01 7C 7C 08 02" the field 08 01 lies inside the
  // groups and is dropped, and only 08 02 sets the id. The closing key's field number is not
  // compared: 7B opens field 15, and 0C, the end of field 1, closes it.
  const struct {
    const char* name;
    std::function<std::string(std::string_view)> decode;
    // Lengths bind. In "4A 01 80 08 01" the packed run is one byte long, and 80 asks for another
    // byte, so the row fails although more bytes follow the run. In "30 81 80 80 80 10" the value
    // is 2^32 + 1; an enum keeps the low 32 bits, which gives 1, DISABLED.
    std::string in;
    // The text form of a Check always shows settings:{}, as that record is held by value. An enum
    // value without a name is printed as its number.
    std::string want;
  } cases[] = {
      {"tag 0", Dec<sm::Check>(), "00", "error: proto: Check: illegal tag 0 (wire type 0)"},
      {"end group", Dec<sm::Check>(), "0C", "error: proto: Check: wiretype end group for non-group"},
      {"wrong wire type", Dec<sm::Check>(), "0A 00", "error: proto: wrong wireType = 2 for field Id"},
      {"cut varint", Dec<sm::Check>(), "08", "error: unexpected EOF"},
      {"key overflow", Dec<sm::Check>(), overflow, "error: proto: integer overflow"},
      {"value overflow", Dec<sm::Check>(), "08 " + overflow, "error: proto: integer overflow"},
      {"unknown string", Dec<sm::Check>(), "7A 01 61", "settings:{}"},
      {"unknown group", Dec<sm::Check>(), "7B 7C", "settings:{}"},
      {"group closed by another field", Dec<sm::Check>(), "7B 0C", "settings:{}"},
      {"nested groups", Dec<sm::Check>(), "7B 7B 08 01 7C 7C 08 02", "id:2 settings:{}"},
      {"illegal wire type", Dec<sm::Check>(), "7F", "error: proto: illegal wireType 7"},
      {"open group", Dec<sm::Check>(), "7B", "error: unexpected EOF"},
      {"unknown fixed64 cut", Dec<sm::Check>(), "79 00 00", "error: unexpected EOF"},
      {"unknown field too long", Dec<sm::Check>(), "7A 05 61", "error: unexpected EOF"},
      {"unknown negative length", Dec<sm::Check>(), "7A " + Repeat("FF", 9) + " 01",
       "error: proto: negative length found during unmarshaling"},
      {"cut packed element", Dec<sm::Check>(), "4A 01 80 08 01", "error: unexpected EOF"},
      {"unpacked probes", Dec<sm::Check>(), "48 01 48 02", "settings:{} probes:1 probes:2"},
      {"packed probes", Dec<sm::Check>(), "4A 02 01 02", "settings:{} probes:1 probes:2"},
      {"both forms", Dec<sm::Check>(), "48 01 48 02 4A 02 01 02", "settings:{} probes:1 probes:2 probes:1 probes:2"},
      {"probes wire type 1", Dec<sm::Check>(), "49 00 00 00 00 00 00 00 00", "error: proto: wrong wireType = 1 for field Probes"},
      {"negative length", Dec<sm::Check>(), "52 " + Repeat("FF", 9) + " 01",
       "error: proto: negative length found during unmarshaling"},
      {"string past the end", Dec<sm::Check>(), "52 05 61", "error: unexpected EOF"},
      {"cut double", Dec<sm::Check>(), "A1 06 00 00", "error: unexpected EOF"},
      {"last scalar wins", Dec<sm::Check>(), "08 01 08 02", "id:2 settings:{}"},
      {"bool from any varint", Dec<sm::Check>(), "30 80 01", "enabled:true settings:{}"},
      {"settings merge", Dec<sm::Check>(), "42 02 0A 00 42 02 12 00", "settings:{ping:{} http:{}}"},
      {"settings error passes up", Dec<sm::Check>(), "42 01 0C", "error: proto: CheckSettings: wiretype end group for non-group"},
      {"unpacked status codes", Dec<sm::HttpSettings>(), "D0 0C C8 01 D0 0C AD 02", "validStatusCodes:200 validStatusCodes:301"},
      {"packed then unpacked", Dec<sm::HttpSettings>(), "D2 0C 01 05 D0 0C 04", "validStatusCodes:5 validStatusCodes:4"},
      {"status codes wire type 1", Dec<sm::HttpSettings>(), "D1 0C 00 00 00 00 00 00 00 00",
       "error: proto: wrong wireType = 1 for field ValidStatusCodes"},
      {"negative status code", Dec<sm::HttpSettings>(), "D2 0C 0A " + Repeat("FF", 9) + " 01", "validStatusCodes:-1"},
      {"unknown HTTP fields", Dec<sm::HttpSettings>(), "30 01 D2 06 00", ""},
      {"OAuth wire type", Dec<sm::HttpSettings>(), "C0 06 01", "error: proto: wrong wireType = 0 for field Oauth2Config"},
      {"basic auth merges", Dec<sm::HttpSettings>(), "AA 06 03 0A 01 75 AA 06 03 12 01 70",
       "basicAuth:{username:\"u\" password:\"p\"}"},
      {"TLS config tag", Dec<sm::TLSConfig>(), "07", "error: proto: TLSConfig: illegal tag 0 (wire type 7)"},
      {"nested TLS error", Dec<sm::HttpSettings>(), "A2 06 01 0C", "error: proto: TLSConfig: wiretype end group for non-group"},
      {"rcodes wire type", Dec<sm::DnsSettings>(), "C0 0C 00", "error: proto: wrong wireType = 0 for field ValidRCodes"},
      {"second server wins", Dec<sm::DnsSettings>(), "1A 01 61 1A 01 62", "server:\"b\""},
      {"validators merge", Dec<sm::DnsSettings>(), "CA 0C 03 0A 01 61 CA 0C 03 0A 01 62",
       "validateAnswer:{failIfMatchesRegexp:\"a\" failIfMatchesRegexp:\"b\"}"},
      {"unknown DNS fields", Dec<sm::DnsSettings>(), "38 01 E2 0C 00", ""},
      {"port -1", Dec<sm::DnsSettings>(), "20 " + Repeat("FF", 9) + " 01", "port:-1"},
      {"first-batch wire type", Dec<sm::Changes>(), "1A 00", "error: proto: wrong wireType = 2 for field IsDeltaFirstBatch"},
      {"probe fields merge", Dec<sm::RegisterProbeResult>(), "0A 03 1A 01 61 0A 03 3A 01 62",
       "probe:{name:\"a\" region:\"b\"} status:{}"},
      {"ad-hoc probes both forms", Dec<sm::AdHocCheck>(), "2A 02 01 02 28 03", "settings:{} probes:1 probes:2 probes:3"},
      {"capabilities error", Dec<sm::Probe>(), "B2 06 01 0C", "error: proto: Capabilities: wiretype end group for non-group"},
      {"status low 32 bits", Dec<sm::Tenant>(), "30 81 80 80 80 10", "status:DISABLED"},
      {"enum without name", Dec<sm::Tenant>(), "30 07", "status:7"},
      {"method -1", Dec<sm::MultiHttpEntryRequest>(), "08 " + Repeat("FF", 9) + " 01", "method:-1"},
      {"two telemetry entries", Dec<sm::TenantTelemetry>(), "12 00 12 02 08 01", "telemetry:{} telemetry:{checkClass:SCRIPTED}"},
      {"void skips", Dec<sm::Void>(), "08 01 12 01 61", ""},
      {"void tag 0", Dec<sm::Void>(), "02", "error: proto: Void: illegal tag 0 (wire type 2)"},
      {"entry wire type", Dec<sm::MultiHttpSettings>(), "08 00", "error: proto: wrong wireType = 0 for field Entries"},
      {"float", Dec<sm::CheckClassTelemetry>(), "1D 00 00 C0 3F", "duration:1.5"},
  };
  // The decoder gets a view into the temporary from Bytes, which lives until the whole expression
  // is done.
  for (const auto& c : cases) EXPECT_EQ(c.decode(Bytes(c.in)), c.want) << c.name;
}

TEST(SmBinary, DecodingMergesAndKeepsPresence) {
  sm::Check c;
  // A label with the name env and no value, then probe 7 in unpacked form.
  const std::string in = Bytes("3A 05 0A 03 65 6E 76 48 07");
  ASSERT_TRUE(c.Unmarshal(in));
  ASSERT_TRUE(c.Unmarshal(in));  // not cleared first: lists grow
  EXPECT_EQ(c.Labels->size(), 2u);
  EXPECT_EQ(c.Probes->size(), 2u);

  // An element that fails stays in the list, partly filled.
  sm::Check partial;
  // The label claims six bytes: the name "a", then a value that says five bytes while only one is
  // left. The name was stored before the error, so callers must not take a record for untouched
  // when Unmarshal fails.
  auto st = partial.Unmarshal(Bytes("3A 06 0A 01 61 12 05 62"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  ASSERT_EQ(partial.Labels->size(), 1u);
  EXPECT_EQ((*partial.Labels)[0].Name, "a");

  // A present, empty byte string stays present; JSON then tells it from an absent one.
  sm::TCPQueryResponse q;
  ASSERT_TRUE(q.Unmarshal(Bytes("0A 00")));
  ASSERT_TRUE(q.Send);
  // Send was given with length 0 and comes out as "", while expect never appeared and comes out as
  // null.
  EXPECT_EQ(q.MarshalJSON().value(), R"({"send":"","expect":null})");
  sm::TLSConfig t;
  ASSERT_TRUE(t.Unmarshal(Bytes("12 00")));
  EXPECT_TRUE(t.CACert && t.CACert->empty());

  // An empty packed run leaves a list never filled.
  sm::Check empty;
  // The packed field is there with length 0. The optional list is created by its first element, so
  // it stays unset.
  ASSERT_TRUE(empty.Unmarshal(Bytes("4A 00")));
  EXPECT_FALSE(empty.Probes);

  // Id and Method are overwritten because b sets them, Target and Body survive because b leaves
  // them empty, and the probes of b are put behind those of a.
  sm::Check a, b;
  a.Id = 1;
  a.Target = "x";
  a.Probes = std::vector<std::int64_t>{1};
  a.Settings.Http.emplace().Body = "b";
  b.Id = 2;
  b.Probes = std::vector<std::int64_t>{2};
  b.Settings.Http.emplace().Method = sm::HttpMethod_POST;
  a.XXX_Merge(b);
  EXPECT_EQ(a.String(), "id:2 settings:{http:{method:POST body:\"b\"}} probes:1 probes:2 target:\"x\"");
}

TEST(SmBinary, MarshalVariants) {
  sm::Check c;
  c.Id = 1;
  c.Job = "j";
  auto want = c.Marshal().value();
  // Three spare bytes filled with '#' show whether MarshalTo writes past what it reports.
  std::string buf(want.size() + 3, '#');
  auto n = c.MarshalTo(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), want);
  EXPECT_EQ(buf.substr(*n), "###");
  // One byte too short: this has to be an error, not a cut-off record.
  std::string small(want.size() - 1, '#');
  EXPECT_FALSE(c.MarshalTo(small));
  std::string tail(want.size() + 2, '#');
  // MarshalToSizedBuffer fills the buffer from its end, so the spare bytes stay at the front, the
  // opposite of MarshalTo.
  ASSERT_EQ(c.MarshalToSizedBuffer(tail).value(), want.size());
  EXPECT_EQ(tail, "##" + want);
  // The bytes are added behind what the caller passes in, with the same result for both values of
  // the flag.
  EXPECT_EQ(c.XXX_Marshal("pre", false).value(), "pre" + want);
  EXPECT_EQ(c.XXX_Marshal("pre", true).value(), "pre" + want);
  EXPECT_EQ(c.XXX_Size(), want.size());
  // The second part is the path to the type in the schema file, counted from 0: {17} is the
  // eighteenth top-level message, and {8, 0} is the first message nested in message 8. Enums have
  // a count of their own.
  EXPECT_EQ(sm::Check::Descriptor().second, std::vector<int>{17});
  EXPECT_EQ(sm::Probe_Capabilities::Descriptor().second, (std::vector<int>{8, 0}));
  EXPECT_EQ(sm::BrowserSettings::Descriptor().second, std::vector<int>{41});
  EXPECT_EQ(sm::EnumDescriptor(sm::HttpMethod_GET).second, std::vector<int>{3});
  EXPECT_EQ(sm::EnumDescriptor(sm::CheckClass_PROTOCOL).second, std::vector<int>{12});
  EXPECT_EQ(sm::Check::Descriptor().first, sm::TenantInfo::Descriptor().first);
}

// ---- protoc as the oracle

fs::path SourceDir() {
  // The default is the working directory, so without the variable the tests have to be started in
  // the source tree.
  const char* src = std::getenv("STOCKWRIGHT_SOURCE");
  return src ? src : ".";
}

// Runs the protoc program in a scratch directory that lives as long as the object. Each Run reuses
// the files in, out and err, so one object must not be used by two threads at once.
class Protoc {
 public:
  Protoc() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/smpb-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    protoDir_ = SourceDir() / "proto" / "synthetic_monitoring";
  }
  ~Protoc() { fs::remove_all(dir_); }

  // Runs protoc with args, input on standard input; the output or an error text.
  std::string Run(const std::string& args, std::string_view input, bool* ok) {
    // The input goes through a file because std::system offers no way to feed standard input, and
    // because encoded records may hold any byte.
    Write("in", input);
    // protoc runs inside the proto directory, so checks.proto is found by its bare name. The
    // scratch paths are absolute and therefore still hold after the cd.
    std::string cmd = fmt::format("cd '{}' && protoc {} < '{}/in' > '{}/out' 2> '{}/err'", protoDir_.string(), args,
                                  dir_.string(), dir_.string(), dir_.string());
    *ok = std::system(cmd.c_str()) == 0;
    return *ok ? Read("out") : Read("err");
  }
  std::string Encode(const std::string& type, std::string_view text, bool* ok) {
    // Turns the text form on standard input into bytes, following protoc's own reading of the
    // schema.
    return Run("--encode=synthetic_monitoring." + type + " checks.proto", text, ok);
  }
  std::string Decode(const std::string& type, std::string_view bytes, bool* ok) {
    return Run("--decode=synthetic_monitoring." + type + " checks.proto", bytes, ok);
  }
  void Write(const std::string& name, std::string_view data) {
    // The stream is a temporary and closes at the end of the statement, so the data is on disk
    // before a command reads it. Binary mode keeps the bytes unchanged.
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    // This iterator reads raw characters; one based on >> would drop white space and spoil encoded
    // data.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& protoDir() const { return protoDir_; }

 private:
  fs::path dir_, protoDir_;
};

// Checks one record type against protoc; answers the first difference, or "".
template <typename R>
std::string RoundTrip(const std::string& name, std::string_view oracle, Protoc& p) {
  // Each step starts from the same oracle bytes and stops at the first difference. A record goes
  // through our decoder and encoder, our text form, protoc's text form and finally JSON, so the
  // message tells which of them is at fault.
  R r;
  if (auto st = r.Unmarshal(oracle); !st) return "decoding: " + st.error().message();
  auto ours = r.Marshal();
  if (!ours) return "encoding: " + ours.error().message();
  // A comparison of bytes, not of meaning: the fields have to be written in the same order as
  // protoc writes them.
  if (*ours != oracle) return "encoding differs: " + Hex(*ours) + " vs " + Hex(oracle);
  bool ok = false;
  // protoc has to be able to read what String() prints, and to get the same bytes from it.
  auto fromText = p.Encode(name, r.String(), &ok);
  if (!ok) return "protoc cannot read the text form: " + fromText + " in " + r.String();
  if (fromText != oracle) return "text form encodes differently: " + r.String();
  auto decoded = p.Decode(name, *ours, &ok);
  if (!ok) return "protoc cannot decode: " + decoded;
  // Goes from our bytes to protoc's text and back, without using our text form.
  auto again = p.Encode(name, decoded, &ok);
  if (!ok || again != oracle) return "protoc's decoding encodes differently";
  auto json = r.MarshalJSON();
  if (!json) return "JSON: " + json.error().message();
  R back;
  if (auto st = back.UnmarshalJSON(*json); !st) return "JSON back: " + st.error().message();
  // Compared as records, as the JSON text has no counterpart from protoc here.
  if (!(back == r)) return "JSON round trip differs: " + *json;
  return "";
}

TEST(SmBinary, ProtocRoundTripOfEveryRecord) {
  std::map<std::string, std::function<std::string(std::string_view, Protoc&)>> ops;
// SYNTHETIC_MONITORING_RECORDS applies this to each record. R names the C++ type and N the name
// that protoc and the fixture use; the lambda ties the two together, so that a line of text can
// select a template instance.
#define SM_OP(R, N) ops[N] = [](std::string_view b, Protoc& p) { return RoundTrip<sm::R>(N, b, p); };
  SYNTHETIC_MONITORING_RECORDS(SM_OP)
#undef SM_OP
  ASSERT_EQ(ops.size(), 47u);

  Protoc p;
  std::ifstream fixture(SourceDir() / "tests/smpb/full_records.txt");
  ASSERT_TRUE(fixture);
  std::string line;
  int seen = 0;
  while (std::getline(fixture, line)) {
    // Blank lines and lines starting with # are not records.
    if (line.empty() || line[0] == '#') continue;
    // A line holds the record name, a tab and the record's text form. Only the first tab
    // separates, so the text may contain others.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string name = line.substr(0, tab), text = line.substr(tab + 1);
    // Needed before ops[name]: for an unknown name the map would create an empty function, and
    // calling that throws.
    ASSERT_TRUE(ops.contains(name)) << name;
    bool ok = false;
    auto oracle = p.Encode(name, text, &ok);
    // A failure here means that the fixture line does not fit the schema; the C++ code has not
    // been involved yet.
    ASSERT_TRUE(ok) << name << ": " << oracle;
    EXPECT_EQ(ops[name](oracle, p), "") << name;
    ++seen;
  }
  // The same number as the registered records, so a fixture that lost lines cannot pass unnoticed.
  EXPECT_EQ(seen, 47);
}

TEST(SmBinary, TextFormOfTheExample) {
  sm::Check c;
  c.Id = 1;
  c.Enabled = true;
  c.Settings.Ping.emplace();
  c.Probes = std::vector<std::int64_t>{1, 300};
  // A quote, a line feed and the two UTF-8 bytes of one accented letter. The text form escapes
  // byte by byte, so C3 A9 becomes \303\251 in octal.
  c.Target = "a\"\n\xc3\xa9";
  EXPECT_EQ(c.String(), R"(id:1 enabled:true settings:{ping:{}} probes:1 probes:300 target:"a\"\n\303\251")");
  sm::HttpSettings h;
  h.Method = static_cast<sm::HttpMethod>(9);
  // The length has to be given, or the string would end at the zero byte. That byte is printed
  // with three octal digits, so the x after it cannot be read as part of the escape.
  h.TlsConfig.emplace().CACert = std::string("\0x", 2);
  EXPECT_EQ(h.String(), R"(method:9 tlsConfig:{CACert:"\000x"})");
}

TEST(SmRegistration, EnumsRecordsAndSchema) {
  namespace reg = sm::registry;
  // The names come in schema order, with a nested record right behind its parent: message 8 is
  // followed at index 9 by its Capabilities.
  auto types = reg::TypeNames();
  ASSERT_EQ(types.size(), 47u);
  EXPECT_EQ(types.front(), "synthetic_monitoring.Void");
  EXPECT_EQ(types[9], "synthetic_monitoring.Probe.Capabilities");
  EXPECT_EQ(types.back(), "synthetic_monitoring.PushTelemetryResponse");
  auto enums = reg::EnumNames();
  ASSERT_EQ(enums.size(), 13u);
  EXPECT_EQ(enums.front(), "synthetic_monitoring.StatusCode");
  EXPECT_EQ(enums.back(), "synthetic_monitoring.CheckClass");

  const auto* caps = reg::MessageType("synthetic_monitoring.Probe.Capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->path, (std::vector<int>{8, 0}));
  // Ties the registered name to the C++ class, so a swapped entry would be caught even if its path
  // were right.
  EXPECT_EQ(*caps->cpp, typeid(sm::Probe_Capabilities));
  const auto* methods = reg::EnumValueMap("synthetic_monitoring.HttpMethod");
  ASSERT_TRUE(methods);
  EXPECT_EQ(methods->at("TRACE"), 7);
  EXPECT_EQ(reg::EnumNameMap("synthetic_monitoring.CompressionAlgorithm")->at(3), "br");
  // Looking up an unknown name answers null and does not throw.
  EXPECT_FALSE(reg::MessageType("synthetic_monitoring.Nothing"));

  // The embedded file is protoc's own descriptor of checks.proto, gzipped.
  const auto* file = reg::FileDescriptor("checks.proto");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, sm::Check::Descriptor().first);
  Protoc p;
  p.Write("checks.proto.gz", *file);
  // Unpacked with the gzip program, so that the check does not rest on any decompression code of
  // our own.
  ASSERT_EQ(std::system(fmt::format("gzip -dc '{0}/checks.proto.gz' > '{0}/raw'", p.dir().string()).c_str()), 0);
  std::string raw = p.Read("raw");
  bool ok = false;
  // protoc writes the result to the file set by itself, which is why Run's answer is not used.
  p.Run(fmt::format("--descriptor_set_out='{}/set' checks.proto", p.dir().string()), "", &ok);
  ASSERT_TRUE(ok);
  std::string set = p.Read("set");
  ASSERT_GT(set.size(), 3u);
  // A descriptor set puts a key and a length in front of each file. The embedded descriptor has to
  // match the end of the set byte for byte, whatever the length of that prefix.
  EXPECT_EQ(set.substr(set.size() - raw.size()), raw);
  // The descriptor is itself a protobuf message, so protoc can print it, given the schema of
  // descriptors from /usr/include.
  auto text = p.Run("--decode=google.protobuf.FileDescriptorProto -I/usr/include google/protobuf/descriptor.proto", raw, &ok);
  ASSERT_TRUE(ok) << text;
  // Counts only lines that begin with the prefix. Nested entries are indented in protoc's text, so
  // only top-level ones count.
  auto count = [&](std::string_view prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(prefix)) ++n;
    return n;
  };
  // One fewer than the 47 registered names, because Probe.Capabilities is nested and therefore not
  // counted here.
  EXPECT_EQ(count("message_type {"), 46);
  EXPECT_EQ(count("enum_type {"), 13);
  EXPECT_EQ(count("service {"), 4);
  EXPECT_NE(text.find("name: \"checks.proto\""), std::string::npos);
  EXPECT_NE(text.find("package: \"synthetic_monitoring\""), std::string::npos);
}

}  // namespace
