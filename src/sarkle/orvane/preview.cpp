// The preview's side of the server provider and the dashboard handler: the
// reverse proxy to the server and the dashboard page and API served from the
// local files.
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/limits.h"
#include "core/text.h"
#include "http/http.h"
#include "sarkle/orvane/provider.h"

namespace sarkle::orvane {

namespace {

// The pieces of an absolute URL.
struct URLParts {
  // In lower case, so it can be compared with "https" directly.
  std::string scheme;
  std::string host;  // with ":port"
  // Empty or starting with "/".
  std::string path;
  // Without the "?"; empty for a bare "?" as well.
  std::string query;
};

core::Result<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return core::Failf("parse {:?}: missing scheme", url);
  URLParts out;
  for (char c : url.substr(0, colon)) out.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, since it may itself contain "/" or "?".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  // Without a path or query, end is npos and substr takes the whole rest.
  out.host = std::string(rest.substr(0, end));
  if (out.host.empty()) return core::Failf("parse {:?}: missing host", url);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

// a and b joined by exactly one "/".
std::string JoinSlash(std::string_view a, std::string_view b) {
  // "/ov/" with "/d" and "/ov" with "d" both give "/ov/d". If either side is empty, no slash is
  // added.
  bool slash_a = a.ends_with('/'), slash_b = b.starts_with('/');
  if (slash_a && slash_b) return std::string(a) + std::string(b.substr(1));
  if (!slash_a && !slash_b && !a.empty() && !b.empty()) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// With a user the token serves as the password of basic authentication; without one it is sent as
// a bearer token.
std::string Authorization(const OrvaneConfig& config) {
  if (!config.User.empty()) return "Basic " + transport::Base64Encode(config.User + ":" + config.Token);
  return "Bearer " + config.Token;
}

// Both callers pass 0 redirects: the proxy hands redirect answers on to its own client, and the
// page handler follows them itself.
transport::ClientOptions ProxyClientOptions(const OrvaneConfig& config, std::string_view scheme, int redirects) {
  transport::ClientOptions options;
  options.max_redirects = redirects;
  if (scheme == "https" && config.InsecureSkipVerify) {
    auto tls = std::make_shared<transport::TLSConfig>();
    tls->insecure_skip_verify = true;
    tls->server_name = config.TLSHost;
    options.tls = std::move(tls);
  }
  return options;
}

// Headers that belong to one connection, never forwarded; with the length and
// coding the client takes care of.
bool HopHeader(std::string_view name) {
  // Applied to requests and answers alike. The comparison ignores case, as HTTP header names do.
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Host",
                             "Content-Length", "Accept-Encoding", "Content-Encoding"})
    if (core::EqualFold(name, h)) return true;
  return false;
}

// Sends each incoming request to the configured server under the configured credentials and copies
// status, headers and body back. Bodies are passed on whole, not streamed.
class ServerProxy final : public ReverseProxy {
 public:
  // Members are initialised in the order of their declaration, so client_ can read target_ and
  // config_, while the parameters are already moved from. Declaring client_ before them would
  // break this.
  ServerProxy(URLParts target, OrvaneConfig config)
      : target_(std::move(target)),
        config_(std::move(config)),
        client_(std::make_shared<transport::HTTPClient>(ProxyClientOptions(config_, target_.scheme, 0))) {}

  void ServeHTTP(const HTTPRequest& req, HTTPResponse& resp) override {
    transport::Request out;
    out.method = req.method;
    out.url = target_.scheme + "://" + target_.host + JoinSlash(target_.path, req.path);
    // The "&" is needed just when both sides have a query: "a=1" and "b=2" give "a=1&b=2".
    // Otherwise one side is empty and plain joining is enough.
    std::string query = target_.query.empty() || req.query.empty() ? target_.query + req.query
                                                                    : target_.query + "&" + req.query;
    if (!query.empty()) out.url += "?" + query;
    for (const auto& [name, value] : req.headers)
      if (!HopHeader(name)) out.headers.Add(name, value);
    // Comes after the copying loop, so that the configured credentials replace an Authorization
    // header sent by the browser.
    out.headers.Set("Authorization", Authorization(config_));
    // The browser's Origin names the preview's address, not the target server's.
    out.headers.Del("Origin");
    out.headers.Set("User-Agent", "Sarkle Proxy Server");
    // POST and PUT set the body even when it is empty; with other methods an empty one is left
    // unset.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") out.body = req.body;

    auto answer = client_->RoundTrip(core::Context::Background(), out);
    if (!answer) {
      std::fprintf(stderr, "http: proxy error: %s\n", answer.error().what());
      resp.status = 502;
      return;
    }
    resp.status = answer->status;
    // Headers are added one by one, so repeated ones such as Set-Cookie are all passed on.
    for (const auto& [name, value] : answer->headers.All())
      if (!HopHeader(name)) resp.AddHeader(name, value);
    resp.body = std::move(answer->body);
  }

 private:
  URLParts target_;
  OrvaneConfig config_;
  std::shared_ptr<transport::HTTPClient> client_;
};

std::string Location(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto parts = SplitURL(from);
  if (!parts) return location;
  std::string origin = parts->scheme + "://" + parts->host;
  if (location.starts_with("/")) return origin + location;
  // For an empty path rfind gives npos, and adding 1 wraps to 0, so dir is empty and "/" is used
  // below.
  std::string dir = parts->path.substr(0, parts->path.rfind('/') + 1);
  return origin + (dir.empty() ? "/" : dir) + location;
}

// The port is part of the host, so another port counts as another host. An unreadable URL gives an
// empty text, which matches no host that SplitURL accepts.
std::string HostOf(const std::string& url) {
  auto parts = SplitURL(url);
  return parts ? parts->host : std::string();
}

// Compact JSON with sorted keys; "<", ">" and "&" as escapes.
std::string Compact(const Value& v) {
  // The replace handler substitutes invalid UTF-8; the default one would throw here.
  return core::EscapeJSONHTML(v.dump(-1, ' ', false, Value::error_handler_t::replace));
}

void WriteOrLog(HTTPResponse& resp, std::string_view data) { resp.Write(data); }

}  // namespace

core::Result<std::shared_ptr<ReverseProxy>> ServerProvider::SetupProxy(const core::Context& ctx) {
  auto api = Client();
  if (!api) return core::Fail(api.error());
  // The home dashboard serves as a probe, so that a wrong URL or token shows up at setup and not
  // with the first proxied request. Its content is not used.
  if (auto home = (*api)->GetHomeDashboard(ctx); !home) {
    if (home.error().status() == 401) return core::Failf("error checking authentication: {}", home.error().message());
    return core::Failf("error setting the proxy: {}", home.error().message());
  }
  auto target = SplitURL(config_.URL);
  if (!target) return core::Fail(target.error());
  return std::make_shared<ServerProxy>(std::move(*target), config_);
}

std::string DashboardHandler::ProxyURL(std::string_view uid) const { return fmt::format("/d/{}/slug", uid); }

std::vector<HTTPEndpoint> DashboardHandler::GetProxyEndpoints(PreviewServer& server) {
  HTTPHandlerFunc page = RootDashboardPageHandler(server);
  // The page handler is captured by value, but the server by reference, so the server must outlive
  // the endpoints.
  HTTPHandlerFunc from_file = [&server, page](const HTTPRequest& req, HTTPResponse& resp) {
    if (std::string file = req.Query("sarkle_from_file"); !file.empty()) {
      // Runs before the page is requested, so a file that cannot be parsed is answered with 400 in
      // place of the page.
      if (!server.ParseResources(file)) {
        SendError(resp, "could not parse resource", core::Error("could not parse resource"), 400);
        return;
      }
    }
    page(req, resp);
  };
  // Copied into two routes, with and without the trailing slash, and therefore not moved as the
  // page handler is.
  HTTPHandlerFunc post = DashboardJSONPostHandler(server);
  return {{"GET", "/d/{uid}/{slug}", std::move(from_file)},
          {"GET", "/api/dashboards/uid/{uid}", DashboardJSONGetHandler(server)},
          {"POST", "/api/dashboards/db", post},
          {"POST", "/api/dashboards/db/", post}};
}

// Fetches the page from the configured server under the same path and follows redirects by hand,
// so that the credentials can be dropped when the host changes. The returned function holds this
// handler and the server, which must both outlive it.
HTTPHandlerFunc DashboardHandler::RootDashboardPageHandler(PreviewServer& server) {
  return [this, &server](const HTTPRequest& req, HTTPResponse& resp) {
    resp.AddHeader("Content-Type", "text/html");
    const OrvaneConfig& config = Server()->Config();
    if (config.URL.empty()) {
      SendError(resp, "Error: No Orvane URL configured", core::Error("no Orvane URL configured"), 400);
      return;
    }
    std::string url = config.URL + req.path;
    auto first = SplitURL(url);
    if (!first) {
      SendError(resp, "Internal Server Error", first.error(), 500);
      return;
    }
    transport::HTTPClient client(ProxyClientOptions(config, first->scheme, 0));
    transport::Request out;
    out.url = url;
    // With neither a user nor a token the request goes out without an Authorization header.
    if (!config.User.empty()) {
      out.headers.Set("Authorization", Authorization(config));
    } else if (!config.Token.empty()) {
      out.headers.Set("Authorization", "Bearer " + config.Token);
    }
    out.headers.Set("User-Agent", server.UserAgent());
    const std::string first_host = first->host;
    constexpr int kMaxRequests = 10;
    for (int sent = 1;; ++sent) {
      auto answer = client.RoundTrip(core::Context::Background(), out);
      if (!answer) {
        SendError(resp, "Bad Gateway", answer.error(), 502);
        return;
      }
      std::string location = answer->headers.Get("Location");
      // A 304 is no redirect, and a 3xx answer without a Location cannot be followed, so both end
      // the loop as ordinary answers.
      bool redirect = answer->status >= 300 && answer->status < 400 && answer->status != 304 && !location.empty();
      if (!redirect) {
        WriteOrLog(resp, answer->body);
        return;
      }
      // Reached when the tenth answer still redirects, after nine were followed. A 302 is then
      // reported as an authentication error with 401; other redirects keep their status and body.
      if (sent == kMaxRequests) {
        std::string text;
        if (config.Token.empty()) text = "<p><b>Warning:</b> No service account token specified.</p>";
        if (answer->status == 302) {
          resp.status = 401;
          resp.Write(text + "<p>Authentication error</p>");
        } else {
          resp.status = answer->status;
          resp.Write(text + answer->body);
        }
        return;
      }
      // Resolved against the URL just requested, not the first one, since an earlier hop may have
      // changed host or path.
      out.url = Location(out.url, location);
      // Credentials go only to the host they were configured for.
      if (HostOf(out.url) != first_host) out.headers.Del("Authorization");
    }
  };
}

// Answers from the loaded resources, without asking the remote server.
HTTPHandlerFunc DashboardHandler::DashboardJSONGetHandler(PreviewServer& server) {
  return [this, &server](const HTTPRequest& req, HTTPResponse& resp) {
    std::string uid = req.Param("uid");
    if (uid.empty()) {
      SendError(resp, "No UID specified", core::Error("no UID specified within the URL"), 400);
      return;
    }
    // Filled under the lock and written after its release, so that a slow client does not keep the
    // mutex held.
    Value reply;
    {
      std::unique_lock lock(server.Mutex());
      auto [doc, found] = server.Resources().Find(NewResourceRef("Dashboard", uid));
      if (!found) {
        lock.unlock();
        SendError(resp, fmt::format("Dashboard with UID {} not found", uid),
                  core::Error::Format("dashboard with UID {} not found", uid), 404);
        return;
      }
      // A missing version becomes 1, the number the POST handler also answers.
      if (doc.GetSpecValue("version").is_null()) doc.SetSpecValue("version", 1);
      reply = {{"dashboard", doc.Spec()},
               {"meta",
                {{"type", "db"}, {"isStarred", false}, {"folderID", 0}, {"folderUID", ""}, {"url", ProxyURL(uid)}}}};
    }
    WriteOrLog(resp, Compact(reply));
  };
}

// Takes a dashboard saved in the browser, replaces the spec of the loaded resource with the same
// uid and passes the result to UpdateResource. A uid that is not loaded is refused, so saving
// cannot create a new dashboard.
HTTPHandlerFunc DashboardHandler::DashboardJSONPostHandler(PreviewServer& server) {
  return [this, &server](const HTTPRequest& req, HTTPResponse& resp) {
    Value body;
    // Checked on the raw text, before the parser builds a tree from it.
    if (auto st = core::CheckJSONDepth(req.body, "dashboard"); !st) {
      SendError(resp, "Error parsing JSON", st.error(), 400);
      return;
    }
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // looks for.
    body = Value::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("dashboard") || !body["dashboard"].is_object()) {
      SendError(resp, "Error parsing JSON", core::Error("the body is not an object with a \"dashboard\" object"), 400);
      return;
    }
    Value& dashboard = body["dashboard"];
    std::string uid;
    if (auto it = dashboard.find("uid"); it != dashboard.end() && it->is_string()) uid = it->get<std::string>();
    if (uid.empty()) {
      SendError(resp, "Dashboard has no UID", core::Error("dashboard has no UID"), 400);
      return;
    }
    Resource doc;
    {
      std::unique_lock lock(server.Mutex());
      auto [found_doc, found] = server.Resources().Find(NewResourceRef(Kind(), uid));
      if (!found) {
        lock.unlock();
        core::Error cause = core::Error::Format("unknown dashboard: {}", uid);
        SendError(resp, cause.message(), cause, 400);
        return;
      }
      // The dashboard is moved from here, so its uid had to be copied out before.
      found_doc.SetSpec(std::move(dashboard));
      // A copy is taken so that UpdateResource can run after the lock is released; inside the
      // block it would deadlock if it locked the same mutex.
      doc = found_doc;
    }
    if (auto st = server.UpdateResource(uid, doc); !st) {
      SendError(resp, st.error().message(), st.error(), 500);
      return;
    }
    // The id, slug and version are fixed; just the uid and url depend on the request.
    Value reply = {{"id", 1},        {"slug", "slug"},     {"status", "success"},
                   {"uid", uid},     {"url", ProxyURL(uid)}, {"version", 1}};
    WriteOrLog(resp, Compact(reply));
  };
}

}  // namespace sarkle::orvane
