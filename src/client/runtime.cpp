/*
 * Sends the request an operation describes and returns what the operation's reader makes of the
 * answer. Submit has the parameters fill a Builder, lets authentication add to it, and only then
 * assembles the URL, so path and query values stay raw until that step. The answer's Content-Type
 * selects a decoder from Consumers, which the reader gets together with an Answer, a view onto the
 * response. A step that fails returns its error at once, and the steps after it are skipped.
 */
#include "client/runtime.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/formats.h"
#include "http/http.h"
#include "core/text.h"
#include "core/limits.h"

namespace client {

const core::Sentinel kAPIError{"API error"};
const core::Sentinel kResponseError{"API response"};
const core::Sentinel kEmptyBody{"EOF"};

bool IsCode(const core::Error& err, int code) {
  return (err.Is(kAPIError) || err.Is(kResponseError)) && err.status() == code;
}

std::string APIError::Error() const { return fmt::format("{} (status {}): {{}}", OperationName, Code); }

// The mark and the status set here are what IsCode tests later.
core::Error APIError::ToError() const {
  core::Error e(Error());
  e.SetSentinel(kAPIError).SetHTTP(Code, Body);
  return e;
}

namespace {

template <typename J>
std::string Escaped(const J& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw from
  // dump.
  return core::EscapeJSONHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true);
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Joins the base path and an operation path as a cleaned path, keeping a
// trailing "/" of the operation path.
std::string JoinPath(std::string_view base, std::string_view pattern) {
  // Base "/api" and pattern "/folders/" join to "/api//folders/", split into "api" and "folders",
  // and come out as "/api/folders/".
  std::string joined = std::string(base) + "/" + std::string(pattern);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  if (pattern.size() > 1 && pattern.back() == '/' && out.back() != '/') out += '/';
  return out;
}

class Builder : public ClientRequest {
 public:
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::vector<std::pair<std::string, std::string>> path_params;
  std::map<std::string, std::vector<std::string>> query;
  transport::Headers headers;
  std::optional<std::string> body;

  core::Status SetTimeout(std::chrono::milliseconds t) override {
    timeout = t;
    return {};
  }
  core::Status SetPathParam(std::string_view name, std::string value) override {
    // Repeated names are kept in order. Submit fills every matching placeholder from the first, so
    // a later value under the same name finds none.
    path_params.emplace_back(std::string(name), std::move(value));
    return {};
  }
  core::Status SetQueryParam(std::string_view name, std::vector<std::string> values) override {
    // A second call with the same name replaces the earlier values. The map also sorts names,
    // which fixes their order in the URL.
    query[std::string(name)] = std::move(values);
    return {};
  }
  core::Status SetHeaderParam(std::string_view name, std::vector<std::string> values) override {
    headers.SetAll(transport::CanonicalHeaderKey(name), std::move(values));
    return {};
  }
  core::Status SetBodyParam(std::string json_text) override {
    body = std::move(json_text);
    return {};
  }
  void SetHeader(std::string_view name, std::string value) override {
    headers.Set(transport::CanonicalHeaderKey(name), std::move(value));
  }
  std::string GetHeader(std::string_view name) const override { return headers.Get(name); }
};

// Keeps a reference, not a copy, so the response must outlive this object and the views Body
// returns. Submit holds it until the reader is done.
class Answer : public ClientResponse {
 public:
  explicit Answer(const transport::Response& r) : r_(r) {}
  int Code() const override { return r_.status; }
  std::string_view Body() const override { return r_.body; }
  std::string GetHeader(std::string_view name) const override { return r_.headers.Get(name); }

 private:
  const transport::Response& r_;
};

void DebugWrite(const char* what, const transport::Headers& headers, std::string_view first_line, std::string_view body,
                const std::vector<std::string>& redact) {
  std::string out = fmt::format("{}\n{}\n", what, first_line);
  for (const auto& [name, value] : headers.All()) {
    // Authorization is hidden even when the redact list is empty. Other names compare in canonical
    // form, so the list may spell them in another case.
    bool hide = transport::CanonicalHeaderKey(name) == "Authorization";
    for (const auto& r : redact)
      if (transport::CanonicalHeaderKey(r) == transport::CanonicalHeaderKey(name)) hide = true;
    out += hide ? fmt::format("{}: [redacted]\n", name) : fmt::format("{}: {}\n", name, value);
  }
  out += "\n";
  out += body;
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

core::Status ConsumeJSON(std::string_view body, PayloadTarget& target) {
  // A body of nothing but whitespace counts as empty, so callers can tell it from malformed JSON
  // by kEmptyBody.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return core::Fail(core::Error(kEmptyBody));
  if (auto st = core::CheckJSONDepth(body.substr(start), "JSON answer"); !st) return st;
  nlohmann::json value;
  try {
    // One value is read; what follows it is left alone.
    std::istringstream in{std::string(body.substr(start))};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
  return target.FromJSON(value);
}

std::string EscapedJSONText(const nlohmann::json& value) { return Escaped(value); }
std::string EscapedJSONText(const nlohmann::ordered_json& value) { return Escaped(value); }

// "Text/HTML; charset=utf-8" gives "text/html". Lower case matters because Submit looks the result
// up in Consumers, whose keys compare exactly.
core::Result<std::string> ParseMediaType(std::string_view text) {
  auto fail = [&] { return core::Failf("parse content type: mime: invalid media type {:?}", text); };
  std::string_view s = text;
  size_t semi = s.find(';');
  std::string_view type = s.substr(0, semi);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  size_t slash = type.find('/');
  if (type.empty()) return fail();
  if (slash == std::string_view::npos) {
    for (char c : type)
      if (!IsTokenChar(c)) return fail();
    return Lower(type);
  }
  auto major = type.substr(0, slash), minor = type.substr(slash + 1);
  if (major.empty() || minor.empty()) return fail();
  for (char c : major)
    if (!IsTokenChar(c)) return fail();
  for (char c : minor)
    if (!IsTokenChar(c)) return fail();
  if (semi != std::string_view::npos) {
    // parameters: key=value pairs
    std::string_view rest = s.substr(semi + 1);
    while (!rest.empty()) {
      size_t next = rest.find(';');
      std::string_view p = rest.substr(0, next);
      while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
      while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
      // Blank parameters pass, so "text/plain;" is valid, while "text/plain; charset" fails for
      // lack of "=".
      if (!p.empty() && p.find('=') == std::string_view::npos) return core::Failf("parse content type: mime: invalid media parameter");
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  return Lower(type);
}

std::string EscapePathSegment(std::string_view s) {
  // A whole segment of dots would change the path: escape it.
  if (s == "." || s == "..") {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  // Works byte by byte: "a/b c" becomes "a%2Fb%20c", and a two-byte UTF-8 character becomes two
  // escapes. Braces are encoded too, so a value cannot form a placeholder that Submit would fill
  // later.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Runtime::Runtime() {
  Consumers["application/json"] = ConsumeJSON;
  Consumers["application/x-yaml"] = ConsumeYAML;
  Consumers["application/xml"] = ConsumeXML;
  Consumers["text/csv"] = ConsumeCSV;
  for (const char* t : {"text/plain", "text/html", "application/octet-stream", "application/zip", "application/pdf"})
    Consumers[t] = ConsumeText;
}

core::Result<std::any> Runtime::Submit(const ClientOperation& op) const {
  if (!op.Params || !op.Reader) return core::Failf("operation {}: no parameters or reader", op.ID);
  Builder req;
  for (const auto& mt : op.ProducesMediaTypes) req.headers.Add("Accept", mt);
  const auto& formats = *Formats::Default();
  // Parameters come first because the steps below depend on them: a body calls for a Content-Type,
  // and an Authorization header they set suppresses authentication.
  if (auto st = op.Params->WriteToRequest(req, formats); !st) return core::Fail(st.error());
  if (req.body) req.headers.Set("Content-Type", op.ConsumesMediaTypes.empty() ? "application/json" : op.ConsumesMediaTypes[0]);

  if (!req.headers.Has("Authorization")) {
    const auto& auth = op.AuthInfo ? op.AuthInfo : DefaultAuthentication;
    if (auth) {
      if (auto st = auth(req, formats); !st) return core::Fail(st.error());
    }
  }

  std::string scheme;
  auto has = [](const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // The runtime's list takes precedence over the operation's, and https over list order: {"http",
  // "https"} gives https, but a runtime list of {"http"} gives http even if the operation offers
  // https.
  if (has(Schemes, "https")) scheme = "https";
  else if (!Schemes.empty()) scheme = Schemes[0];
  else if (has(op.Schemes, "https")) scheme = "https";
  else if (!op.Schemes.empty()) scheme = op.Schemes[0];
  else scheme = "http";

  std::string base = BasePath;
  if (base.empty() || base[0] != '/') base = "/" + base;
  // The pattern is cleaned while its placeholders are still in place, so parameter values never
  // pass through the handling of "." and "..".
  std::string path = JoinPath(base, op.PathPattern);
  for (const auto& [name, value] : req.path_params) {
    std::string placeholder = "{" + name + "}";
    std::string escaped = EscapePathSegment(value);
    for (size_t pos = path.find(placeholder); pos != std::string::npos;
         pos = path.find(placeholder, pos + escaped.size()))
      path.replace(pos, placeholder.size(), escaped);
  }
  std::string url = scheme + "://" + Host + path;
  std::string query;
  for (const auto& [name, values] : req.query) {
    // Several values repeat the name: a with 1 and 2 gives "a=1&a=2". A name with no values leaves
    // nothing in the URL.
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += core::QueryEscape(name) + "=" + core::QueryEscape(v);
    }
  }
  if (!query.empty()) url += "?" + query;

  core::Context ctx = op.Context ? *op.Context : core::Context::Background();
  // A zero time-out adds no deadline, leaving only what the operation's context carries.
  if (req.timeout.count() != 0) ctx = ctx.WithTimeout(req.timeout);

  transport::Request http;
  http.method = op.Method;
  http.url = url;
  http.headers = req.headers;
  http.body = req.body;

  auto sender = op.Client ? op.Client : Sender;
  if (!sender) return core::Failf("operation {}: no HTTP client", op.ID);
  if (Debug) DebugWrite("request", http.headers, http.method + " " + url, http.body.value_or(""), RedactHeaders);
  auto resp = sender->RoundTrip(ctx, http);
  if (!resp) return core::Fail(resp.error());

  // An answer without a Content-Type is treated as JSON; a Content-Type that cannot be parsed ends
  // the call before the reader sees the status.
  std::string media = "application/json";
  std::string ct = resp->headers.Get("Content-Type");
  if (!ct.empty()) {
    auto parsed = ParseMediaType(ct);
    if (!parsed) return core::Fail(parsed.error());
    media = *parsed;
  }
  if (Debug) {
    DebugWrite("response", resp->headers, fmt::format("HTTP {}", resp->status),
               (media == "application/octet-stream" || media == "application/zip" || media == "application/pdf")
                   ? std::string_view() : std::string_view(resp->body), RedactHeaders);
  }
  // The status plays no part here, so even an error answer needs a consumer for its media type to
  // reach the reader.
  auto it = Consumers.find(media);
  if (it == Consumers.end()) it = Consumers.find("*/*");
  if (it == Consumers.end()) return core::Failf("no consumer: {:?}", media);
  Answer answer(*resp);
  auto read = op.Reader->ReadResponse(answer, it->second);
  // A limit names the call it stopped, as the size cap of the transport does.
  if (!read) {
    if (read.error().Is(core::kLimitExceeded))
      return core::Fail(read.error().Wrap(fmt::format("answer of {} {}", http.method, url)));
    return core::Fail(std::move(read).error());
  }
  // The value, not the expected: copying an expected<std::any> makes clang's constraint check recurse.
  return std::move(*read);
}

}  // namespace client
