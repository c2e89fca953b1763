/*
 * Builds, sends and checks HTTP requests to a JSON API. A request is made from the stored base URL
 * and token, waits on a client-side token bucket, then goes through a retrying transport that
 * backs off on 429 and 5xx answers. A refused answer becomes an error whose text is flattened from
 * its JSON body, while an accepted body is handed to the caller's sink. The base URL has to be set
 * before requests are built, which the factory does before it gives out a client.
 */
#include "tolvapi/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/helpers.h"
#include "core/limits.h"
#include "core/random.h"
#include "core/text.h"
#include "http/retrying_client.h"
#include "tolvapi/coding.h"

namespace tolvapi {
namespace {

using namespace std::chrono_literals;

// With these waits, a backoff that is not driven by a 429 draws between 100 and 400 ms and
// multiplies it by the attempt number plus one.
constexpr int kRetries = 5;
constexpr auto kWaitMin = 100ms;
constexpr auto kWaitMax = 400ms;
constexpr double kBurst = 50;
// 50 requests per minute, written as a rate per second.
constexpr double kPerSecond = 50.0 / 60.0;

double Jitter() {
  return std::uniform_real_distribution<double>(0, 1)(core::ThreadRandom());
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds span, double r) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(span.count()) * r));
}

// The wait is the server's reset time plus a jitter below max - min, so clients limited together
// do not return together. With 100 and 400 ms, a reset of "7" waits between 7 and 7.3 seconds.
std::chrono::milliseconds rateLimitBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max,
                                           const transport::Response& resp) {
  const auto jitter = Scaled(max - min, Jitter());
  common::LogLine("[DEBUG] ratelimited call");
  std::chrono::milliseconds base = min;
  const std::string reset = resp.headers.Get("RateLimit-Reset");
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(reset.data(), reset.data() + reset.size(), seconds);
  // The whole header must be one positive number. A missing, partly numeric, zero or negative
  // value leaves the base at min.
  if (!reset.empty() && ec == std::errc() && end == reset.data() + reset.size() && seconds > 0) {
    common::LogLine(fmt::format("[DEBUG] reset in '{}", seconds));
    // The cap of one day keeps a huge header value from stalling the call longer or overflowing
    // the conversion to milliseconds.
    base = std::chrono::seconds(std::min<std::int64_t>(seconds, 24 * 3600));
  }
  return base + jitter;
}

// Grows linearly with the attempt: attempt 2 waits 3 times a draw from min to max, so 300 to 1200
// ms here. The response may be null, hence the test before its status is read.
std::chrono::milliseconds retryHTTPBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max, int attempt,
                                           const transport::Response* resp) {
  if (resp && resp->status == 429) return rateLimitBackoff(min, max, *resp);
  return (attempt + 1) * (min + Scaled(max - min, Jitter()));
}

// Percent escapes decoded and "+" read as a blank, as a query component.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && core::HexDigit(s[i + 1]) >= 0 && core::HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(core::HexDigit(s[i + 1]) * 16 + core::HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "scheme://host" and the path of an absolute URL, without its query.
std::string ShownURL(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  std::string_view noQuery = url.substr(0, cut);
  const auto scheme = noQuery.find("://");
  // The search for the path's slash starts after "://", otherwise the scheme's own slashes would
  // end the origin.
  const std::size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto slash = noQuery.find('/', hostFrom);
  std::string_view origin = noQuery.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : noQuery.substr(slash);
  if (const auto at = origin.rfind('@'); at != std::string_view::npos && at >= hostFrom)
    return std::string(origin.substr(0, hostFrom)) + std::string(origin.substr(at + 1)) + QueryUnescape(path);
  return std::string(origin) + QueryUnescape(path);
}

// Names what parseError cannot flatten. It handles strings, arrays and objects before calling
// this, so the last case stands for null.
std::string TypeName(const nlohmann::json& v) {
  if (v.is_number()) return "float64";
  if (v.is_boolean()) return "bool";
  return "<nil>";
}

}  // namespace

Client::Client(std::string token, Options options) : Services(this), token_(std::move(token)) {
  clock_ = options.clock ? options.clock : SystemClock();
  transport::RetryingClient::Options ro;
  ro.transport = options.transport ? options.transport : transport::DefaultClient();
  ro.retry_max = kRetries;
  ro.wait_min = kWaitMin;
  ro.wait_max = kWaitMax;
  // The order matters: a cancelled or expired context wins over the transport's error, and a
  // transport error ends the call without a retry. Only then does the status decide.
  ro.check = [this](const core::Context& ctx, const transport::Response* resp,
                    const core::Error* err) -> transport::RetryDecision {
    if (auto e = ctx.Err()) return {false, *e};
    if (err) return {false, *err};
    if (!disableRetries_ && resp && (resp->status == 429 || resp->status >= 500)) return {true, {}};
    return {};
  };
  ro.wait = retryHTTPBackoff;
  ro.clock = clock_;
  client_ = std::make_unique<transport::RetryingClient>(std::move(ro));
  // The bucket shares its clock with the retrying client, so one clock passed in the options
  // drives both kinds of waiting.
  limiter_ = std::make_unique<TokenBucket>(kBurst, kPerSecond, clock_);
  UserAgent = "tolvapi/1.0";
}

Client::~Client() = default;

core::Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL, std::string token, Options options) {
  if (token.empty()) return core::Failf("Token required");
  if (baseURL.empty()) return core::Failf("BaseUrl required");
  // The constructor is private, so std::make_shared cannot reach it. If the URL is refused below,
  // this pointer destroys the half-configured client.
  std::shared_ptr<Client> c(new Client(std::move(token), std::move(options)));
  if (auto st = c->setBaseURL(baseURL); !st) return core::Fail(st.error());
  return c;
}

core::Status Client::setBaseURL(std::string_view url) {
  std::string text(url);
  if (text.empty() || text.back() != '/') text += '/';
  auto parsed = common::ParsedURL::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  if (parsed->scheme.empty() || parsed->host.empty())
    return core::Failf("parse {}: the rotavo URL needs a scheme and a host", core::Quote(url));
  if (!parsed->path.ends_with("api/v1/")) {
    if (parsed->path.empty()) parsed->path = "/";
    // Still needed after the slash added above: when the URL has a query, that slash lands in the
    // query and not in the path.
    if (!parsed->path.ends_with('/')) parsed->path += '/';
    parsed->path += "api/v1/";
  }
  baseURL_ = std::move(*parsed);
  return core::Ok();
}

std::string Client::BaseURL() const { return baseURL_.String(); }

core::Result<transport::Request> Client::NewRequest(std::string_view method, std::string_view path,
                                                    Payload payload) const {
  // Works on a copy, so the shared base URL stays unchanged between requests.
  common::ParsedURL u = baseURL_;
  u.path += std::string(path);
  u.fragment.clear();
  transport::Request req;
  req.method = std::string(method);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", token_);
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  // The method picks the part of the payload that is used: a query given with POST or PUT is
  // ignored, and so is a body given with another method.
  if (method == "POST" || method == "PUT") {
    req.headers.Set("Content-Type", "application/json");
    if (payload.body) req.body = std::move(payload.body);
  } else if (payload.query) {
    std::string q;
    for (const auto& [k, v] : *payload.query) {
      if (!q.empty()) q += '&';
      q += core::QueryEscape(k) + "=" + core::QueryEscape(v);
    }
    u.query = std::move(q);
  }
  req.url = u.String();
  return req;
}

core::Status Client::Do(const core::Context& ctx, transport::Request& req, const BodySink& sink) const {
  // One token is taken per call, before the first send; retries happen inside RoundTrip and do not
  // pass this wait again.
  if (auto st = limiter_->Wait(ctx); !st) {
    common::LogLine("limiter");
    return st;
  }
  auto resp = client_->RoundTrip(ctx, req);
  if (!resp) return core::Fail(resp.error());
  // A refused answer returns here, so the sink sees accepted bodies only.
  if (auto st = CheckResponse(req, *resp); !st) return st;
  if (sink) return sink(resp->body);
  return core::Ok();
}

core::Status CheckResponse(const transport::Request& req, const transport::Response& resp) {
  switch (resp.status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 304:
      return core::Ok();
    default:
      break;
  }
  // This text stays when the body is empty, not JSON or nested too deep; the status and raw body
  // are attached to the error in those cases too.
  std::string message = "failed to parse unknown error format";
  if (core::CheckJSONDepth(resp.body, "rotavo error answer")) {
    auto j = nlohmann::json::parse(resp.body, nullptr, false);
    if (!j.is_discarded()) message = parseError(j);
  }
  core::Error e(fmt::format("{} {}: {} {}", req.method, ShownURL(req.url), resp.status, message));
  e.SetHTTP(resp.status, resp.body);
  return core::Fail(std::move(e));
}

// Recurses through the value, with a DepthGuard chained to its parent's at each level so that deep
// nesting ends in a text instead of exhausting the stack. For example, {"b": "x", "a": ["y", "z"]}
// gives "{a: [y, z]}, {b: x}".
std::string parseError(const nlohmann::json& value) {
  core::DepthGuard root;
  std::function<std::string(const nlohmann::json&, const core::DepthGuard&)> flatten =
      [&](const nlohmann::json& v, const core::DepthGuard& parent) -> std::string {
    core::DepthGuard g(parent);
    if (!g) return "failed to parse unexpected error type: nested too deep";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
      std::string out;
      for (const auto& e : v) {
        if (!out.empty()) out += ", ";
        out += flatten(e, g);
      }
      return "[" + out + "]";
    }
    if (v.is_object()) {
      std::vector<std::string> pieces;
      for (auto it = v.begin(); it != v.end(); ++it) pieces.push_back("{" + it.key() + ": " + flatten(it.value(), g) + "}");
      std::sort(pieces.begin(), pieces.end());
      std::string out;
      for (const auto& p : pieces) {
        if (!out.empty()) out += ", ";
        out += p;
      }
      return out;
    }
    return "failed to parse unexpected error type: " + TypeName(v);
  };
  return flatten(value, root);
}

core::Result<std::string> PathSegment(std::string_view id) {
  if (id.empty()) return core::Failf("an object ID is required");
  // Dots are unreserved and would pass the loop below unescaped, but a whole segment of "." or
  // ".." can be resolved away as a relative path step.
  if (id == "." || id == "..") return std::string(id.size() == 1 ? "%2E" : "%2E%2E");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read unsigned so that the shift below gives an index from 0 to 15 for non-ASCII
  // bytes too. "a/b" becomes "a%2Fb", which keeps the ID within one segment.
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tolvapi
