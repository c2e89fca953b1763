// Validation rules of checks, ad-hoc checks, probes and labels. Each rule set
// answers the fixed error of the first rule that fails.
#include "smpb/validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"
#include "smpb/checks.h"

namespace synthetic_monitoring {

// The fixed errors that the rules answer with. Some serve more than one rule:
// ErrInvalidCheckTarget stands for an empty target and for a text that does not split into host
// and port, and ErrInvalidLoadixScript is shared by scripted and browser checks.
const core::Sentinel ErrInvalidTenantId{"invalid tenant ID"};
const core::Sentinel ErrInvalidCheckProbes{"invalid check probes"};
const core::Sentinel ErrInvalidCheckTarget{"invalid check target"};
const core::Sentinel ErrInvalidCheckJob{"invalid check job"};
const core::Sentinel ErrInvalidCheckFrequency{"invalid check frequency"};
const core::Sentinel ErrInvalidCheckTimeout{"invalid check timeout"};
const core::Sentinel ErrInvalidCheckSettings{"invalid check settings"};
const core::Sentinel ErrInvalidTargetValue{"invalid target value"};
const core::Sentinel ErrDuplicateLabelName{"duplicate label name"};
const core::Sentinel ErrInvalidLabelName{"invalid label name"};
const core::Sentinel ErrInvalidLabelValue{"invalid label value"};
const core::Sentinel ErrInvalidDnsName{"invalid DNS name"};
const core::Sentinel ErrInvalidPingHostname{"invalid ping hostname"};
const core::Sentinel ErrInvalidTracerouteHostname{"invalid traceroute hostname"};
const core::Sentinel ErrInvalidPingPayloadSize{"invalid ping payload size"};
const core::Sentinel ErrInvalidPingPacketCount{"invalid ping packet count"};
const core::Sentinel ErrInvalidHttpHeaders{"invalid HTTP headers"};
const core::Sentinel ErrInvalidProxyUrl{"invalid proxy URL"};
const core::Sentinel ErrInvalidProxySettings{"invalid proxy settings"};
const core::Sentinel ErrInvalidHttpProxyConnectHeaders{"invalid HTTP proxy connect headers"};
const core::Sentinel ErrInvalidHttpFailIfBodyMatchesRegexp{"invalid HTTP fail if body matches regexp"};
const core::Sentinel ErrInvalidHttpFailIfBodyNotMatchesRegexp{"invalid HTTP fail if body not matches regexp"};
const core::Sentinel ErrInvalidHttpFailIfHeaderMatchesRegexp{"invalid HTTP fail if header matches regexp"};
const core::Sentinel ErrInvalidHttpFailIfHeaderNotMatchesRegexp{"invalid HTTP fail if header not matches regexp"};
const core::Sentinel ErrInvalidDnsServer{"invalid DNS server"};
const core::Sentinel ErrInvalidDnsPort{"invalid DNS port"};
const core::Sentinel ErrInvalidLoadixScript{"invalid Loadix script"};
const core::Sentinel ErrInvalidMultiHttpTargets{"invalid multi-http targets"};
const core::Sentinel ErrTooManyMultiHttpTargets{"too many multi-http targets"};
const core::Sentinel ErrTooManyMultiHttpAssertions{"too many multi-http assertions"};
const core::Sentinel ErrTooManyMultiHttpVariables{"too many multi-http variables"};
const core::Sentinel ErrMultiHttpVariableNamesNotUnique{"multi-http variable names must be unique"};
const core::Sentinel ErrInvalidHttpMethodValue{"invalid HTTP method value"};
const core::Sentinel ErrInvalidQueryFieldName{"invalid query field name"};
const core::Sentinel ErrInvalidHttpRequestBodyContentType{"invalid HTTP request body content type"};
const core::Sentinel ErrInvalidMultiHttpAssertion{"invalid multi-http assertion"};
const core::Sentinel ErrMultiHttpAssertionMissingValue{"invalid multi-http assertion, missing value"};
const core::Sentinel ErrMultiHttpAssertionExpressionNotAllowed{"invalid multi-http assertion, expression not allowed"};
const core::Sentinel ErrInvalidMultiHttpVariable{"invalid multi-http variable"};
const core::Sentinel ErrInvalidProbeName{"invalid probe name"};
const core::Sentinel ErrTooManyProbeLabels{"too many probe labels"};
const core::Sentinel ErrInvalidProbeLatitude{"invalid probe latitude"};
const core::Sentinel ErrInvalidProbeLongitude{"invalid probe longitude"};
const core::Sentinel ErrInvalidHostname{"invalid hostname"};
const core::Sentinel ErrInvalidPort{"invalid port"};
const core::Sentinel ErrInvalidHttpUrl{"invalid HTTP URL"};
const core::Sentinel ErrHttpUrlContainsUsernameAndPassword{"HTTP URL contains username and password"};
const core::Sentinel ErrHttpUrlContainsUsername{"HTTP URL contains username"};

namespace {

// Inner host-name errors; the rules that use them report their own text.
const core::Sentinel kInvalidFQHNLength{"invalid FQHN length"};
const core::Sentinel kInvalidFQHNElements{"invalid number of elements in FQHN"};
const core::Sentinel kInvalidFQHNElementLength{"invalid FQHN element length"};
const core::Sentinel kInvalidFQHNElement{"invalid FQHN element"};
const core::Sentinel kInvalidDnsNameElement{"invalid DNS name element"};

// Hides core::Fail inside this namespace, so the general form has to be written out as core::Fail.
core::Status Fail(const core::Sentinel& s) { return core::Fail(core::Error(s)); }

// Replaces any failure of st with the fixed error s.
core::Status As(const core::Status& st, const core::Sentinel& s) {
  if (!st) return Fail(s);
  return core::Ok();
}

// Plain ASCII ranges, free of the locale. Bytes from 0x80 up match none of them, even where char
// is signed.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Tab is allowed, as header values may hold it. The unsigned cast keeps UTF-8 bytes, negative
// where char is signed, from counting as below 32.
bool IsControl(char c) { return (static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127; }
bool HasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), IsControl); }

// A token character of RFC 7230.
bool IsTokenChar(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// The empty test is needed because all_of holds for an empty range.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Keeps empty pieces, which the callers rely on to notice doubled or trailing separators: "a..b"
// gives "a", "" and "b", and an empty text gives one empty piece. The pieces are views into s.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

bool IsIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer fits an
  // IPv6 address, the larger of the two.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// One label of a host name: 1 to 63 letters, digits or hyphens, with no hyphen at either end. The
// empty test must come first, since front and back need a character.
core::Status ValidateFQHNLabel(std::string_view e, bool last) {
  if (e.empty() || e.size() > 63) return Fail(kInvalidFQHNElementLength);
  if (!IsAlnum(e.front()) || !IsAlnum(e.back())) return Fail(kInvalidFQHNElement);
  if (last && std::all_of(e.begin(), e.end(), IsDigit)) return Fail(kInvalidFQHNElement);
  for (char c : e)
    if (!IsAlnum(c) && c != '-') return Fail(kInvalidFQHNElement);
  return core::Ok();
}

core::Status CheckFQHN(std::string_view s) {
  if (s.empty() || s.size() > 255) return Fail(kInvalidFQHNLength);
  auto elems = SplitAll(s, '.');
  // A single label such as "localhost" is refused. A trailing dot fails in the loop below, as it
  // leaves an empty last label.
  if (elems.size() < 2) return Fail(kInvalidFQHNElements);
  for (std::size_t i = 0; i < elems.size(); ++i)
    if (auto st = ValidateFQHNLabel(elems[i], i + 1 == elems.size()); !st) return st;
  return core::Ok();
}

core::Status ValidateHost(std::string_view s) {
  if (IsIP(s)) return core::Ok();
  return CheckFQHN(s);
}

// Host and port split at the last colon, a bracketed IPv6 host before it.
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // Traced for "[::1]:80": i is 5 and the bracket closes at 4, so the host is "::1" and the port
  // "80". Without brackets, "::1:80" would leave the host "::1", whose own colons make the split
  // ambiguous, so it is refused.
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    std::size_t end = hp.find(']');
    // The closing bracket must touch the last colon; "[::1]" and "[::1]x:80" both fail here.
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // Looks for stray brackets: j and k skip the accepted pair, and without one both are 0 and the
  // full text is searched.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = hp.substr(i + 1);
  return true;
}

// The order decides the error: first the split, then the host, then the port. A port is required,
// so callers with an optional one must add it beforehand.
core::Status ValidateHostPort(std::string_view s) {
  std::string_view host, port;
  if (!SplitHostPort(s, host, port)) return Fail(ErrInvalidCheckTarget);
  if (!ValidateHost(host)) return Fail(ErrInvalidHostname);
  if (port.empty() || !std::all_of(port.begin(), port.end(), IsDigit)) return Fail(ErrInvalidPort);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Leading zeros are gone by now, so "0080" counts as 80. At most five digits remain, which keeps
  // stoi within int; "000" is left as "0" and fails the range test below.
  if (port.size() > 5) return Fail(ErrInvalidPort);
  int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return Fail(ErrInvalidPort);
  return core::Ok();
}

// The parts of an absolute URL that the rules look at.
struct URLParts {
  std::string scheme;  // lower case
  // Kept apart from the text, because "user:@host" has a password part even though it is empty.
  bool has_user = false, has_password = false;
  std::string user;
  std::string host;  // with the port
};

// Checks characters only; percent escapes are not decoded, and an empty text passes.
bool ValidUserinfo(std::string_view s) {
  for (char c : s)
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  return true;
}

bool ValidHostText(std::string_view h) {
  for (char c : h) {
    // Non-ASCII bytes pass at this stage. For HTTP targets, ValidateHost later narrows the host to
    // an address or to letters, digits, hyphens and dots.
    if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A port after the host: empty, or a colon and digits.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  // A lone ":" passes, as all_of holds for no digits. ValidateHostPort later refuses the empty
  // port of an HTTP target.
  return std::all_of(p.begin() + 1, p.end(), IsDigit);
}

// Parses a URL as HTTP tooling does; false when it is no URL.
bool ParseURL(std::string_view text, URLParts& u) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // The fragment is cut before anything is searched, so a ":", "?" or "@" inside it has no effect.
  // Without a "#", find gives npos and substr keeps the full text.
  std::string_view rest = text.substr(0, text.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or "."; a colon.
  std::size_t colon = std::string_view::npos;
  // The loop ends at the first character that cannot belong to a scheme. If that is a colon, the
  // text before it is the scheme; otherwise, as in "/a:b", there is none and parsing goes on with
  // an empty scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlnum(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      colon = i;
    }
    break;
  }
  if (colon != std::string_view::npos) {
    u.scheme = std::string(rest.substr(0, colon));
    for (char& c : u.scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    rest = rest.substr(colon + 1);
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return true;  // no authority, so no host
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" ends the user information, so in "a@b@host" the user is "a@b" and the host is
  // "host".
  std::size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!ValidUserinfo(info)) return false;
    u.has_user = true;
    std::size_t c = info.find(':');
    // Without a colon c is npos, and the user is the full text.
    u.user = std::string(info.substr(0, c));
    u.has_password = c != std::string_view::npos;
    host = authority.substr(at + 1);
  }
  // An IPv6 host has colons of its own, so its port is looked for after the bracket and not at the
  // last colon.
  if (!host.empty() && host[0] == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos || !ValidOptionalPort(host.substr(end + 1))) return false;
  } else if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
    // Text before the last colon may still hold colons, as in "a:b:80"; SplitHostPort refuses that
    // for HTTP targets.
    if (!ValidOptionalPort(host.substr(c))) return false;
  }
  if (!ValidHostText(host)) return false;
  u.host = std::string(host);
  return true;
}

bool IsSpaceByte(char c) { return core::kSpace.find(c) != std::string_view::npos; }

// White space beyond ASCII, in UTF-8: U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool HasSpaceAtAnEnd(std::string_view s) {
  // Needs a non-empty text; ValidateHttpUrl tests that before the call.
  if (IsSpaceByte(s.front()) || IsSpaceByte(s.back())) return true;
  // These spaces take two or three bytes each, so whole sequences are compared, not single bytes.
  for (auto sp : kUnicodeSpaces)
    if (s.starts_with(sp) || s.ends_with(sp)) return true;
  return false;
}

// Checks an HTTP target in three steps: parse it, judge user information and scheme, then hand
// host and port to ValidateHostPort. Path, query and fragment are not looked at beyond the control
// characters that ParseURL refuses and the white space at the ends.
core::Status ValidateHttpUrl(std::string_view s) {
  if (s.empty() || HasSpaceAtAnEnd(s)) return Fail(ErrInvalidHttpUrl);
  URLParts u;
  if (!ParseURL(s, u)) return Fail(ErrInvalidHttpUrl);
  if (u.has_user && u.has_password) return Fail(ErrHttpUrlContainsUsernameAndPassword);
  if (u.has_user && !u.user.empty()) return Fail(ErrHttpUrlContainsUsername);
  if (u.scheme != "http" && u.scheme != "https") return Fail(ErrInvalidHttpUrl);
  if (u.host.empty()) return Fail(ErrInvalidHostname);
  bool port = false;
  const std::string& h = u.host;
  // A host that ends in its bracket has no port, and its inner colons must not be taken for one.
  if (!(h.front() == '[' && h.back() == ']')) {
    // Searches backwards and stops at a dot or bracket: "example.com" ends at the dot without a
    // port, while "example.com:8080" meets the colon first. The bound i >= 1 also keeps the
    // unsigned index from wrapping.
    for (std::size_t i = h.size() - 1; i >= 1; --i) {
      if (h[i] == '.' || h[i] == ']') break;
      if (h[i] == ':') {
        port = true;
        break;
      }
    }
  }
  if (port) return ValidateHostPort(h);
  // The default port is added for the check alone, so one rule covers both forms: "example.com"
  // under https is tested as "example.com:443".
  return ValidateHostPort(h + (u.scheme == "https" ? ":443" : ":80"));
}

// Looser than CheckFQHN: it limits label lengths but not characters, so "_sip._tcp.example.com" is
// a valid target.
core::Status ValidateDnsTarget(std::string_view s) {
  auto elems = SplitAll(s, '.');
  if (elems.size() == 1) {
    if (s == "localhost") return core::Ok();
    return Fail(ErrInvalidDnsName);
  }
  // One trailing dot marks a full name and is dropped: "com." passes although "com" does not. The
  // lone "." leaves one empty label, which fails below.
  if (elems.back().empty()) elems.pop_back();
  for (auto e : elems)
    if (e.empty() || e.size() > 63) return Fail(kInvalidDnsNameElement);
  return core::Ok();
}

// "name: value" with a token name and a value free of control characters.
bool ValidHeaderLine(std::string_view line) {
  // Splits at the first colon, so the value may contain more of them. A space before the colon
  // fails, since it is no token character; an empty value is fine.
  std::size_t c = line.find(':');
  if (c == std::string_view::npos) return false;
  if (!IsToken(line.substr(0, c))) return false;
  return !HasControl(core::Trim(line.substr(c + 1), core::kSpace));
}

bool ValidRegexp(const std::string& pattern) {
  // Compiled just to see whether it is valid. Quiet keeps RE2 from logging the bad pattern. RE2
  // has no back-references or look-around, so patterns that use them are refused.
  RE2 re(pattern, RE2::Quiet);
  return re.ok();
}

// Answers the first failure in list order; an empty list passes.
template <typename T>
core::Status ValidateCollection(const std::vector<T>& list) {
  for (const T& e : list)
    if (auto st = e.Validate(); !st) return st;
  return core::Ok();
}

template <typename T, typename Key>
bool HasUniqueValues(const std::vector<T>& list, Key key) {
  std::set<std::string> seen;
  for (const T& e : list)
    if (!seen.insert(key(e)).second) return false;
  return true;
}

// Both ends belong to the range. With lo above hi it contains nothing, which TimeoutRange relies
// on when the limit is below the minimum.
struct Range {
  std::int64_t lo, hi;
  bool contains(std::int64_t v) const { return v >= lo && v <= hi; }
};

// The default covers dns, http, ping, tcp and grpc, and a new kind would land there as well.
Range FrequencyRange(CheckType t) {
  switch (t) {
    case CheckTypeScripted:
    case CheckTypeMultiHttp:
    case CheckTypeBrowser: return {60000, 3600000};
    case CheckTypeTraceroute: return {120000, 3600000};
    default: return {1000, 3600000};
  }
}

// Timeouts of a kind: at most `limit` (the frequency for a check, the timeout itself for an ad-hoc check).
Range TimeoutRange(CheckType t, std::int64_t limit) {
  // At best this leaves the single value 30000; with a lower limit the range is empty and the
  // timeout is refused.
  if (t == CheckTypeTraceroute) return {30000, std::min<std::int64_t>(limit, 30000)};
  // With a frequency of 5000 the timeout may be 1000 to 5000; with 120000 it may go up to 60000.
  return {1000, std::min<std::int64_t>(limit, 60000)};
}

// DNS, ping and traceroute fold the inner host errors into one of their own, while HTTP, TCP and
// gRPC pass on the exact cause.
core::Status ValidateTargetOfKind(CheckType t, std::string_view target) {
  switch (t) {
    case CheckTypeDns: return As(ValidateDnsTarget(target), ErrInvalidDnsName);
    case CheckTypeHttp: return ValidateHttpUrl(target);
    case CheckTypePing: return As(ValidateHost(target), ErrInvalidPingHostname);
    case CheckTypeTcp:
    case CheckTypeGrpc: return ValidateHostPort(target);
    case CheckTypeTraceroute: return As(ValidateHost(target), ErrInvalidTracerouteHostname);
    // Scripted, multi-http and browser checks put no rule on the form of the target.
    default: return core::Ok();
  }
}

core::Status ValidateLabels(const std::vector<Label>& labels) {
  std::set<std::string> seen;
  for (const Label& l : labels) {
    // The repeated name is tested before the label itself, so a second "env" with a bad value is
    // reported as a duplicate. The name is wrapped into the error.
    if (!seen.insert(l.Name).second)
      return core::Fail(core::Error(ErrDuplicateLabelName).Wrap(fmt::format("label name {}", l.Name)));
    if (auto st = l.Validate(); !st) return st;
  }
  return core::Ok();
}

// An unset list and an empty one count the same.
bool IsEmpty(const std::optional<std::vector<std::int64_t>>& v) { return !v || v->empty(); }

// A media type: a type token, optionally "/" and a subtype token, then ";"-separated
// parameters (a token name, "=", a token or a quoted text).
bool IsMediaType(std::string_view s) {
  // Both helpers work on s itself and shorten it from the front, so s is what remains to be read.
  auto skipSpace = [&] {
    while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  };
  auto token = [&] {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
  };
  if (token().empty()) return false;
  // The subtype is optional, but a slash must be followed by one: "text" passes and "text/" does
  // not.
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    if (token().empty()) return false;
  }
  std::set<std::string, std::less<>> names;
  // One round reads one parameter. For "text/html; charset=utf-8" the first round takes ";
  // charset=utf-8", and the second finds nothing left and accepts.
  for (;;) {
    skipSpace();
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skipSpace();
    if (s.empty()) return true;  // a trailing ";"
    std::string_view name = token();
    if (name.empty()) return false;
    skipSpace();
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    skipSpace();
    if (!s.empty() && s.front() == '"') {
      // Starts after the opening quote. A backslash skips the character behind it, so an escaped
      // quote does not end the text.
      std::size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      // No closing quote was found. A backslash at the very end pushes i past the size, hence the
      // comparison with >=.
      if (i >= s.size()) return false;
      s.remove_prefix(i + 1);
    } else if (token().empty()) {
      return false;
    }
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A repeated parameter is refused, and names are compared in lower case: "a=1; A=2" fails.
    if (!names.insert(lower).second) return false;
  }
}

}  // namespace

core::Status Validate(HttpMethod v) {
  // The cast turns negative values into large ones, so they fail too. The test needs TRACE to stay
  // the highest method.
  if (static_cast<std::uint32_t>(v) > HttpMethod_TRACE) return Fail(ErrInvalidHttpMethodValue);
  return core::Ok();
}

// The rules run in a fixed order, and the first failure decides the error. Kind, frequency and
// timeout come before the settings, because the ranges depend on the kind.
core::Status Check::Validate() const {
  // Just zero is refused here; ad-hoc checks and probes refuse negative values instead and accept
  // zero.
  if (TenantId == 0) return Fail(ErrInvalidTenantId);
  if (IsEmpty(Probes)) return Fail(ErrInvalidCheckProbes);
  if (Target.empty()) return Fail(ErrInvalidCheckTarget);
  if (Job.empty()) return Fail(ErrInvalidCheckJob);
  auto t = Type();
  if (!t) return Fail(ErrInvalidCheckSettings);
  if (!FrequencyRange(*t).contains(Frequency)) return Fail(ErrInvalidCheckFrequency);
  // The frequency has already passed its own range, so it is at least 1000 and the timeout range
  // is not empty.
  if (!TimeoutRange(*t, Frequency).contains(Timeout)) return Fail(ErrInvalidCheckTimeout);
  if (Labels)
    if (auto st = ValidateLabels(*Labels); !st) return st;
  // This also refuses settings with more than one member set, so from here on t is the one kind
  // present.
  if (auto st = Settings.Validate(); !st) return st;
  if (Target.size() > 2048) return Fail(ErrInvalidTargetValue);
  return ValidateTargetOfKind(*t, Target);
}

// The same pattern without job, frequency and labels, which have no rule here.
core::Status AdHocCheck::Validate() const {
  if (TenantId < 0) return Fail(ErrInvalidTenantId);
  if (IsEmpty(Probes)) return Fail(ErrInvalidCheckProbes);
  if (Target.empty()) return Fail(ErrInvalidCheckTarget);
  auto t = Type();
  if (!t) return Fail(ErrInvalidCheckSettings);
  // Passing the timeout as its own limit leaves just the fixed bounds in force: 70000 is tested
  // against 1000 to 60000 and fails.
  if (!TimeoutRange(*t, Timeout).contains(Timeout)) return Fail(ErrInvalidCheckTimeout);
  if (auto st = Settings.Validate(); !st) return st;
  return ValidateTargetOfKind(*t, Target);
}

core::Status Label::Validate() const {
  // Sizes are counted in bytes. The name takes ASCII letters, digits and underscores, and a digit
  // may come first.
  if (Name.empty() || Name.size() > 128) return Fail(ErrInvalidLabelName);
  for (char c : Name)
    if (!IsAlnum(c) && c != '_') return Fail(ErrInvalidLabelName);
  if (Value.empty() || Value.size() > 128) return Fail(ErrInvalidLabelValue);
  return core::Ok();
}

core::Status CheckSettings::Validate() const {
  // The double negation turns each optional into 0 or 1, so the sum is the number of members set.
  int set = !!Ping + !!Http + !!Dns + !!Tcp + !!Traceroute + !!Scripted + !!Multihttp + !!Grpc + !!Browser;
  if (set != 1) return Fail(ErrInvalidCheckSettings);
  if (Ping) return Ping->Validate();
  if (Http) return Http->Validate();
  if (Dns) return Dns->Validate();
  if (Tcp) return Tcp->Validate();
  if (Traceroute) return Traceroute->Validate();
  if (Scripted) return Scripted->Validate();
  if (Multihttp) return Multihttp->Validate();
  if (Grpc) return Grpc->Validate();
  // Exactly one member is set and the other eight have been ruled out, so Browser holds a value.
  return Browser->Validate();
}

core::Status PingSettings::Validate() const {
  // Zero is accepted for both fields, and so are the upper bounds.
  if (PayloadSize < 0 || PayloadSize > 65499) return Fail(ErrInvalidPingPayloadSize);
  if (PacketCount < 0 || PacketCount > 10) return Fail(ErrInvalidPingPacketCount);
  return core::Ok();
}

core::Status HttpSettings::Validate() const {
  for (const auto& h : Headers)
    if (!ValidHeaderLine(h)) return Fail(ErrInvalidHttpHeaders);
  if (!ProxyURL.empty()) {
    URLParts u;
    // Just the syntax and the scheme are tested. Unlike in ValidateHttpUrl, a user name and
    // password are allowed.
    if (!ParseURL(ProxyURL, u) || (u.scheme != "http" && u.scheme != "https")) return Fail(ErrInvalidProxyUrl);
  }
  // Connect headers make sense only with a proxy, so they are refused without one, before their
  // form is looked at.
  if (!ProxyConnectHeaders.empty() && ProxyURL.empty()) return Fail(ErrInvalidProxySettings);
  for (const auto& h : ProxyConnectHeaders)
    if (!ValidHeaderLine(h)) return Fail(ErrInvalidHttpProxyConnectHeaders);
  for (const auto& r : FailIfBodyMatchesRegexp)
    if (!ValidRegexp(r)) return Fail(ErrInvalidHttpFailIfBodyMatchesRegexp);
  for (const auto& r : FailIfBodyNotMatchesRegexp)
    if (!ValidRegexp(r)) return Fail(ErrInvalidHttpFailIfBodyNotMatchesRegexp);
  for (const auto& m : FailIfHeaderMatchesRegexp)
    if (!ValidRegexp(m.Regexp)) return Fail(ErrInvalidHttpFailIfHeaderMatchesRegexp);
  for (const auto& m : FailIfHeaderNotMatchesRegexp)
    if (!ValidRegexp(m.Regexp)) return Fail(ErrInvalidHttpFailIfHeaderNotMatchesRegexp);
  return core::Ok();
}

core::Status DnsSettings::Validate() const {
  // The server is a bare host without a port. A single label such as "localhost" is refused, as
  // ValidateHost wants two.
  if (Server.empty() || !ValidateHost(Server)) return Fail(ErrInvalidDnsServer);
  if (Port < 0 || Port > 65535) return Fail(ErrInvalidDnsPort);
  return core::Ok();
}

// TCP, traceroute and gRPC settings have no rules of their own; CheckSettings::Validate still
// calls them like the rest.
core::Status TcpSettings::Validate() const { return core::Ok(); }
core::Status TracerouteSettings::Validate() const { return core::Ok(); }
core::Status GrpcSettings::Validate() const { return core::Ok(); }

core::Status ScriptedSettings::Validate() const {
  // A script that is unset and one that is empty count the same. Its content is not examined.
  if (!Script || Script->empty()) return Fail(ErrInvalidLoadixScript);
  return core::Ok();
}

core::Status BrowserSettings::Validate() const {
  if (!Script || Script->empty()) return Fail(ErrInvalidLoadixScript);
  return core::Ok();
}

core::Status MultiHttpSettings::Validate() const {
  if (!Entries || Entries->empty()) return Fail(ErrInvalidMultiHttpTargets);
  // The count is tested before the entries, so an oversized list is refused without checking its
  // items.
  if (Entries->size() > 10) return Fail(ErrTooManyMultiHttpTargets);
  return ValidateCollection(*Entries);
}

core::Status MultiHttpEntry::Validate() const {
  // An entry without a request has nothing to call, so it gets the same error as a missing list.
  if (!Request) return Fail(ErrInvalidMultiHttpTargets);
  if (auto st = Request->Validate(); !st) return st;
  if (Assertions.size() > 5) return Fail(ErrTooManyMultiHttpAssertions);
  if (Variables.size() > 5) return Fail(ErrTooManyMultiHttpVariables);
  if (auto st = ValidateCollection(Assertions); !st) return st;
  if (auto st = ValidateCollection(Variables); !st) return st;
  // Runs after the variables have passed their own rules, so the names compared are not empty.
  // Names must be unique within one entry; two entries may use the same one.
  if (!HasUniqueValues(Variables, [](const MultiHttpEntryVariable& v) { return v.Name; }))
    return Fail(ErrMultiHttpVariableNamesNotUnique);
  return core::Ok();
}

core::Status MultiHttpEntryRequest::Validate() const {
  // Qualified because the member Validate hides the free function.
  if (auto st = synthetic_monitoring::Validate(Method); !st) return st;
  if (Url.find("${") == std::string::npos)
    if (auto st = ValidateHttpUrl(Url); !st) return st;
  if (Body)
    if (auto st = Body->Validate(); !st) return st;
  if (auto st = ValidateCollection(Headers); !st) return st;
  return ValidateCollection(QueryFields);
}

core::Status HttpHeader::Validate() const {
  // The name must be a token, so an empty one fails; the value may be empty or hold tabs.
  if (!IsToken(Name) || HasControl(Value)) return Fail(ErrInvalidHttpHeaders);
  return core::Ok();
}

core::Status QueryField::Validate() const {
  if (Name.empty()) return Fail(ErrInvalidQueryFieldName);
  return core::Ok();
}

core::Status HttpRequestBody::Validate() const {
  if (ContentType.empty() || HasControl(ContentType)) return Fail(ErrInvalidHttpRequestBodyContentType);
  // The content type may be a comma-separated list, and each part must be a media type. A trailing
  // comma leaves an empty part, which fails.
  for (auto part : SplitAll(ContentType, ','))
    if (!IsMediaType(core::Trim(part, core::kSpace))) return Fail(ErrInvalidHttpRequestBodyContentType);
  // A bad encoding shares the content type's error.
  if (!ContentEncoding.empty() && HasControl(ContentEncoding)) return Fail(ErrInvalidHttpRequestBodyContentType);
  return core::Ok();
}

core::Status MultiHttpEntryAssertion::Validate() const {
  // Values outside the enums are refused first, so the switch below meets known types only.
  if (!IsAMultiHttpEntryAssertionType(Type) || !IsAMultiHttpEntryAssertionSubjectVariant(Subject) ||
      !IsAMultiHttpEntryAssertionConditionVariant(Condition))
    return Fail(ErrInvalidMultiHttpAssertion);
  const bool defaultSubject = Subject == MultiHttpEntryAssertionSubjectVariant_DEFAULT_SUBJECT;
  const bool defaultCondition = Condition == MultiHttpEntryAssertionConditionVariant_DEFAULT_CONDITION;
  bool ok = true;
  switch (Type) {
    // Text assertions answer with errors of their own. An expression is accepted only when the
    // subject is the response headers.
    case MultiHttpEntryAssertionType_TEXT:
      if (Value.empty()) return Fail(ErrMultiHttpAssertionMissingValue);
      if (Subject != MultiHttpEntryAssertionSubjectVariant_RESPONSE_HEADERS && !Expression.empty())
        return Fail(ErrMultiHttpAssertionExpressionNotAllowed);
      break;
    case MultiHttpEntryAssertionType_JSON_PATH_VALUE:
      // Compares the value found at a path: both value and path are needed, and the condition is
      // free to choose.
      ok = defaultSubject && !Value.empty() && !Expression.empty();
      break;
    case MultiHttpEntryAssertionType_JSON_PATH_ASSERTION:
      // The path alone is the assertion, so a value, a subject or a condition is refused.
      ok = defaultSubject && defaultCondition && Value.empty() && !Expression.empty();
      break;
    case MultiHttpEntryAssertionType_REGEX_ASSERTION:
      // The pattern is the expression, and here the subject may be chosen.
      ok = defaultCondition && Value.empty() && !Expression.empty();
      break;
  }
  if (!ok) return Fail(ErrInvalidMultiHttpAssertion);
  return core::Ok();
}

core::Status MultiHttpEntryVariable::Validate() const {
  // An attribute is accepted only with a CSS selector; other variable types must leave it empty.
  if (!IsAMultiHttpEntryVariableType(Type) || Name.empty() || Expression.empty() ||
      (!Attribute.empty() && Type != MultiHttpEntryVariableType_CSS_SELECTOR))
    return Fail(ErrInvalidMultiHttpVariable);
  return core::Ok();
}

core::Status Probe::Validate() const {
  if (TenantId < 0) return Fail(ErrInvalidTenantId);
  if (Name.empty()) return Fail(ErrInvalidProbeName);
  if (Labels) {
    // The count is tested before the labels. They go through ValidateCollection, which looks at
    // each label by itself and does not compare names.
    if (Labels->size() > 3) return Fail(ErrTooManyProbeLabels);
    if (auto st = ValidateCollection(*Labels); !st) return st;
  }
  // Both ends are valid, so the poles at -90 and 90 pass, as does a longitude of 180 in either
  // direction.
  if (Latitude < -90 || Latitude > 90) return Fail(ErrInvalidProbeLatitude);
  if (Longitude < -180 || Longitude > 180) return Fail(ErrInvalidProbeLongitude);
  return core::Ok();
}

}  // namespace synthetic_monitoring
