/*
 * Serves a local preview over HTTP on the loopback address: pages built here, fixed JSON replies,
 * handler endpoints and requests passed to the reverse proxy. Start fills the route table, binds
 * the port, parses the resource path, then opens the browser and starts the watcher when asked,
 * before it loops on accept. Each accepted connection gets its own io_context and a detached
 * thread in Serve, which checks Host and Origin, hands over live-reload upgrades and routes the
 * rest. The parsed resources and parser errors are shared by these threads and the watcher's, and
 * the code here uses them under mu_.
 */
#include "sarkle/preview/server.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/text.h"
#include "sarkle/preview/assets.h"
#include "sarkle/preview/live.h"
#include "sarkle/preview/log.h"
#include "sarkle/preview/net.h"
#include "sarkle/preview/watcher.h"
#include "sarkle/pull.h"

// Handed to posix_spawnp so that the browser command inherits this process's environment.
extern char** environ;

namespace sarkle::preview {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kDocumentation = "https://orvane.cloud/docs/stockwright/preview/";

// Both quote characters are escaped, so the result fits in element text and in quoted attributes.
// A NUL byte becomes U+FFFD.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// A path for an attribute: bytes outside the unreserved set and "/" percent-encoded.
std::string PathEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and a byte above 127
  // must print as two hex digits. "a b" gives "a%20b".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Empty pieces are kept, so a trailing slash counts: "/" gives one empty segment and "/a/" gives
// "a" and an empty one. There is at least one segment even for an empty path.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Routes matched segment by segment: a literal segment wins over a "{name}"
// parameter, which wins over a trailing "*".
class Router {
 public:
  void Add(std::string method, std::string_view pattern, HTTPHandlerFunc handler) {
    routes_.push_back({std::move(method), Segments(pattern), std::move(handler)});
  }

  // The handler for the request (its parameters filled), nullptr with the
  // status 404 or 405 when none.
  const HTTPHandlerFunc* Match(HTTPRequest& req, int& status) const {
    std::vector<std::string> path = Segments(req.path);
    const Route* best = nullptr;
    std::vector<int> best_rank;
    // Tells a known path with the wrong method (405) from an unknown path (404).
    bool path_matched = false;
    for (const Route& r : routes_) {
      std::vector<int> rank;
      if (!Matches(r, path, rank)) continue;
      path_matched = true;
      if (r.method != "*" && r.method != req.method) continue;
      if (!best || rank > best_rank) {
        best = &r;
        best_rank = std::move(rank);
      }
    }
    if (!best) {
      status = path_matched ? 405 : 404;
      return nullptr;
    }
    // Parameters are filled only once the winner is known, so losing routes leave nothing in the
    // request. Matches has already ensured that path[i] exists for a parameter segment.
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const std::string& seg = best->segments[i];
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') req.params[seg.substr(1, seg.size() - 2)] = path[i];
    }
    return &best->handler;
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HTTPHandlerFunc handler;
  };

  // May leave a partial rank behind when it returns false, so the caller passes a fresh vector for
  // each route.
  static bool Matches(const Route& r, const std::vector<std::string>& path, std::vector<int>& rank) {
    for (size_t i = 0; i < r.segments.size(); ++i) {
      const std::string& seg = r.segments[i];
      if (seg == "*" && i + 1 == r.segments.size()) {
        rank.push_back(1);
        return true;
      }
      if (i >= path.size()) return false;
      if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
        // An empty segment does not fill a parameter, so "/sarkle/Dashboard/" does not match
        // "/sarkle/{kind}/{name}".
        if (path[i].empty()) return false;
        rank.push_back(2);
      } else if (seg == path[i]) {
        rank.push_back(3);
      } else {
        return false;
      }
    }
    return r.segments.size() == path.size();
  }

  std::vector<Route> routes_;
};

// "host:port" of an Origin such as "http://localhost:8080"; empty when it has none.
std::string OriginHost(std::string_view origin) {
  size_t at = origin.find("://");
  if (at == std::string_view::npos) return {};
  std::string_view rest = origin.substr(at + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// Why a request may not be served; empty when it may.
std::string Refusal(const HTTPRequest& req, int port) {
  // The port is part of the comparison, so a bare "localhost" is refused. So is another name that
  // merely resolves to the loopback address, because the client sends that name as its Host.
  std::string host = req.Header("Host");
  bool local = false;
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"})
    if (core::EqualFold(host, fmt::format("{}:{}", name, port))) local = true;
  if (!local) return fmt::format("request Host {:?} is not this server", host);
  // Presence is checked apart from the value, so an empty Origin header still has to pass the
  // comparison, and fails it.
  bool has_origin = false;
  for (const auto& [k, v] : req.headers)
    if (core::EqualFold(k, "Origin")) has_origin = true;
  if (has_origin) {
    std::string origin = req.Header("Origin");
    if (!core::EqualFold(OriginHost(origin), host))
      return fmt::format("request origin {:?} is not the host {:?}", origin, host);
  }
  return {};
}

// A reply without an explicit content type gets one from its first bytes.
void SniffContentType(HTTPResponse& resp) {
  for (const auto& [k, v] : resp.headers)
    if (core::EqualFold(k, "Content-Type")) return;
  if (resp.body.empty()) return;
  // Leading blanks are skipped. A body of blanks alone counts as plain text.
  size_t first = resp.body.find_first_not_of(" \t\r\n");
  bool html = first != std::string::npos && resp.body[first] == '<';
  resp.AddHeader("Content-Type", html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
}

std::string Header(const std::string& context) {
  return fmt::format(
      "<nav class=\"nav\">\n"
      "  <a href=\"/\"><img src=\"/sarkle/assets/sarkle-logo.svg\" alt=\"Sarkle\"></a>\n"
      "  <span class=\"title\">Sarkle Server</span>\n"
      "  <span class=\"context\">current context: <b>{}</b></span>\n"
      "  <a href=\"{}\" target=\"_blank\" rel=\"noopener noreferrer\"><img src=\"/sarkle/assets/info.png\" alt=\"Documentation\"></a>\n"
      "</nav>\n",
      HTMLEscape(context), kDocumentation);
}

// main goes in unchanged, so callers must escape the values inside it; context is passed raw,
// because Header escapes it.
std::string Page(const std::string& context, std::string_view main) {
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Sarkle</title>\n"
      "<link rel=\"stylesheet\" href=\"/sarkle/assets/style.css\">\n</head>\n<body>\n{}{}</body>\n</html>\n",
      Header(context), main);
}

// The text a template prints for a value.
std::string Printed(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// errors refers to the server's own list, so the caller holds mu_ until this returns. Entries that
// are neither warnings nor core::Error are passed over without a line.
core::Result<std::string> IndexPage(const std::vector<Resource>& docs, const std::vector<std::any>& errors,
                                    const std::string& context) {
  std::string main = "<div class=\"main\">\n";
  if (!errors.empty()) {
    main += "<h2>Errors</h2>\n<ul>\n";
    for (const std::any& e : errors) {
      if (IsWarning(e)) continue;
      if (const auto* err = std::any_cast<core::Error>(&e))
        main += fmt::format("<li><code>{}</code></li>\n", HTMLEscape(err->message()));
    }
    main += "</ul>\n";
  }
  main += "<h2>Available dashboards</h2>\n<ul>\n";
  for (const Resource& r : docs) {
    if (r.Kind() != "Dashboard") continue;
    const Value& spec = r.Spec();
    auto title = spec.is_object() ? spec.find("title") : spec.end();
    // One dashboard without a title fails the whole index, which the "/" route then answers with
    // status 500.
    if (!spec.is_object() || title == spec.end())
      return core::Failf("template: index: map has no entry for key \"title\" in {}", r.String());
    // Two escapes in this order: the first makes a valid URL path, the second makes that path fit
    // the attribute.
    main += fmt::format("<li><a href=\"{}\">{}</a></li>\n", HTMLEscape(PathEscape("/sarkle/" + r.Kind() + "/" + r.Name())),
                        HTMLEscape(Printed(*title)));
  }
  main += "</ul>\n</div>\n";
  return Page(context, main);
}

std::string IframePage(const std::string& url, const std::string& context) {
  return Page(context, fmt::format("<iframe src=\"{}\"></iframe>\n", HTMLEscape(url)));
}

struct Placeholder {
  const char* method;
  const char* path;
  const char* reply;
};

// Requests answered here with fixed JSON, without going to the proxy. A path may appear once per
// method with different replies: "/api/live/publish" answers "[]" to GET and "{}" to POST.
constexpr Placeholder kPlaceholders[] = {
    {"GET", "/api/ma/events", "[]"},
    {"GET", "/api/live/publish", "[]"},
    {"GET", "/api/live/list", "[]"},
    {"GET", "/api/user/orgs", "[]"},
    {"GET", "/api/annotations", "[]"},
    {"GET", "/api/search", "[]"},
    {"GET", "/api/usage/*", "[]"},
    {"GET", "/api/folders", "[]"},
    {"GET", "/api/access-control/user/actions", R"({"dashboards:write":true})"},
    {"GET", "/api/prometheus/orvane/api/v1/rules", R"({"status":"success","data":{"groups":[]}})"},
    {"GET", "/api/recording-rules/writer",
     R"({"id":"cojWep7Vz","data_source_uid":"orvanecloud-prom","remote_write_path":"/api/prom/push"})"},
    {"POST", "/api/frontend-metrics", "[]"},
    {"POST", "/api/search-v2", "[]"},
    {"POST", "/api/live/publish", "{}"},
    {"POST", "/api/ma/events", "null"},
};

HTTPRequest FromBeast(const BeastRequest& in) {
  HTTPRequest req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  std::string_view target = req.target;
  size_t q = target.find('?');
  // The target is cut at the first "?" before unescaping, so an escaped question mark stays part
  // of the path. The query is kept raw.
  req.path = Unescape(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& field : in) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = in.body();
  return req;
}

}  // namespace

// Holds the Boost.Asio members, so that server.h needs no Boost headers.
struct Server::Impl {
  // Filled by Start before the first connection thread exists and only read afterwards, which is
  // why Serve uses it without a lock.
  Router router;
  // Declared before acceptor so that it is destroyed after it; the acceptor refers to this
  // context.
  asio::io_context accept_ioc;
  std::unique_ptr<tcp::acceptor> acceptor;

  // Answers one request; the live-reload endpoint is the route "/api/live/ws".
  void Answer(Server& server, const HTTPRequest& req, HTTPResponse& resp) {
    int status = 0;
    // Match writes the route parameters into the request. The cast is valid because Serve passes
    // an object that is not itself const; a caller must not pass a const one.
    const HTTPHandlerFunc* handler = router.Match(const_cast<HTTPRequest&>(req), status);
    if (!handler) {
      resp.status = status;
      if (status == 404) resp.Write("404 page not found\n");
      return;
    }
    try {
      (*handler)(req, resp);
    } catch (const std::exception& e) {
      // Drops whatever the handler had written, so the error does not follow half a reply. An
      // exception that left the detached connection thread would end the process.
      resp = HTTPResponse{};
      SendError(resp, "Internal Server Error", core::Error(e.what()), 500);
    }
  }

  // Requests of one connection, one after another, until it closes or upgrades.
  void Serve(Server& server, const std::shared_ptr<asio::io_context>& ioc, tcp::socket socket) {
    // Lives across requests because a read may take in bytes beyond the current message; they are
    // the start of the next one.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::string peer;
    // Read up front, as the socket may be moved away later while the log lines still need the
    // address. On failure peer stays empty.
    if (auto ep = socket.remote_endpoint(ec); !ec) peer = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    for (;;) {
      // A parser handles a single message, so each pass needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(core::MaxAnswerBytes());
      parser.header_limit(64 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) {
        // These three mean that the client has gone, so nothing is sent. Other errors, including a
        // body or header over its limit, get a 400; the connection then closes, since the start of
        // the next request is no longer known.
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
          http::response<http::string_body> bad{http::status::bad_request, 11};
          bad.body() = "400 Bad Request: " + ec.message() + "\n";
          bad.set(http::field::content_type, "text/plain; charset=utf-8");
          bad.prepare_payload();
          http::write(socket, bad, ec);
        }
        break;
      }
      BeastRequest breq = parser.release();
      // Taken after the read, so the logged time covers handling and writing but not the wait for
      // the client's request.
      auto started = std::chrono::steady_clock::now();
      HTTPRequest req = FromBeast(breq);
      HTTPResponse resp;
      std::string refusal = Refusal(req, server.port_);
      bool live = req.method == "GET" && req.path == "/api/live/ws";
      if (live && refusal.empty() && boost::beast::websocket::is_upgrade(breq)) {
        // Logged before the call below, which returns only when the live connection has ended.
        std::fprintf(stderr, "\"%s %s HTTP/%u.%u\" from %s - 101 upgrade\n", req.method.c_str(), req.target.c_str(),
                     breq.version() / 10, breq.version() % 10, peer.c_str());
        // The socket is moved from here on, so the function returns at once and skips the shutdown
        // at its end.
        ServeLiveReload(ioc, std::move(socket), breq);
        return;
      }
      if (live) {
        std::string why = refusal.empty() ? std::string("not a websocket handshake") : refusal;
        Logf(Level::kError, "Error upgrading websocket: {}", why);
        // A refused Host or Origin gives 403; an allowed request that is no websocket handshake
        // gives 400.
        resp.status = refusal.empty() ? 400 : 403;
        resp.Write(refusal.empty() ? "Bad Request\n" : "Forbidden\n");
      } else if (!refusal.empty()) {
        SendError(resp, "Forbidden", core::Error(refusal), 403);
      } else {
        Answer(server, req, resp);
      }
      SniffContentType(resp);
      http::response<http::string_body> out;
      out.version(breq.version());
      out.result(static_cast<unsigned>(resp.status));
      // insert, unlike set, keeps repeated fields apart, so several Set-Cookie headers survive.
      for (const auto& [k, v] : resp.headers) out.insert(k, v);
      out.body() = std::move(resp.body);
      // Depends on the version set above: HTTP/1.1 stays open unless told to close, while HTTP/1.0
      // must ask to stay open.
      out.keep_alive(breq.keep_alive());
      // Comes after the body is in place, because it derives Content-Length from it.
      out.prepare_payload();
      size_t bytes = out.body().size();
      http::write(socket, out, ec);
      if (ec) Logf(Level::kError, "error writing response: {}", ec.message());
      auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(stderr, "\"%s %s HTTP/%u.%u\" from %s - %d %zuB in %.3fms\n", req.method.c_str(),
                   req.target.c_str(), breq.version() / 10, breq.version() % 10, peer.c_str(), resp.status, bytes, took);
      if (ec || !out.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
};

// port may be 0; Start then replaces it with the number the system chose, so URL and Port are
// final only after binding.
Server::Server(Registry registry, std::shared_ptr<ReverseProxy> proxy, int port, std::string resource_path,
               std::string user_agent)
    : registry_(std::move(registry)),
      proxy_(std::move(proxy)),
      port_(port),
      user_agent_(std::move(user_agent)),
      resource_path_(std::move(resource_path)),
      impl_(std::make_unique<Impl>()) {}

// Defined here because the unique_ptr members need Impl and Watcher to be complete types when they
// are destroyed.
Server::~Server() = default;

// Call before Start: the parser is read without a lock, and without one ParseResources fails.
void Server::SetParser(std::shared_ptr<Parser> parser, ParserOptions options) {
  parser_ = std::move(parser);
  parser_opts_ = std::move(options);
}

// Only records the wish; Start creates the watcher and adds these paths.
void Server::Watch(std::vector<std::string> paths) {
  watch_ = true;
  watch_paths_ = std::move(paths);
}

void Server::SetFormatting(bool only_spec, std::string output_format) {
  only_spec_ = only_spec;
  output_format_ = std::move(output_format);
}

std::string Server::URL(std::string_view path) const {
  return fmt::format("http://localhost:{}{}{}", port_, path.starts_with('/') ? "" : "/", path);
}

// Parsing runs outside the lock, so pages are still served meanwhile. The caller must not hold
// mu_, which is not recursive.
core::Result<sarkle::Resources> Server::ParseResources(const std::string& path) {
  if (!parser_) return core::Failf("no parser set");
  ParseResult parsed = parser_->Parse(path, parser_opts_);
  {
    std::unique_lock lock(mu_);
    // Errors are replaced and documents merged before the result is checked, so a parse that fails
    // in part still contributes what it could read, and the index shows the errors of the latest
    // parse.
    parser_errors_ = parsed.Errors;
    resources_.Merge(parsed.Documents);
  }
  if (auto st = parsed.Err(); !st) return core::Fail(st.error());
  return parsed.Documents;
}

core::Status Server::UpdateResource(const std::string& uid, const Resource& resource) {
  // Formatting comes first because opening the file below empties it; a resource that cannot be
  // formatted leaves the old content in place.
  auto formatted = Format(registry_, resource_path_, resource, output_format_, only_spec_);
  if (!formatted) return core::Failf("error formatting content: {}", formatted.error().message());
  std::string path;
  {
    std::shared_lock lock(mu_);
    auto [stored, found] = resources_.Find(NewResourceRef("Dashboard", uid));
    if (!found) return core::Failf("dashboard with UID {} not found", uid);
    if (!stored.Source().Rewritable) return core::Failf("the source for this dashboard is not rewritable");
    // The path is copied so that the file is written without holding mu_.
    path = stored.Source().Path;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return core::Failf("open {}: cannot write the file", path);
  out << formatted->Content;
  out.close();
  // Checked after close, which flushes the stream, so late write errors are reported too.
  if (!out) return core::Failf("write {}: failed", path);
  return {};
}

// Runs on the watcher's thread, once per reported write.
core::Status Server::WatchCallback(const std::string& path) {
  auto parsed = ParseResources(path);
  if (!parsed) {
    // A watched directory also reports writes to files of other kinds, so an unrecognised format
    // counts as success.
    if (parsed.error().Is(ErrUnrecognisedFormat)) {
      Logf(Level::kInfo, "Skipping {}", path);
      return {};
    }
    Logf(Level::kError, "Error: {}", parsed.error().message());
    return core::Fail(parsed.error());
  }
  for (const Resource& doc : parsed->AsList()) {
    auto handler = registry_.GetHandler(doc.Kind());
    if (!handler) {
      Logf(Level::kError, "Error: {}", handler.error().message());
      continue;
    }
    if (!dynamic_cast<ProxyHandler*>(handler->get())) continue;
    Logf(Level::kInfo, "Changes detected. Applying {}", path);
    Value spec;
    {
      // The spec is copied under the lock and pushed after its release, so Reload does not run
      // with mu_ held.
      std::shared_lock lock(mu_);
      spec = doc.Spec();
    }
    if (auto st = Hub::Default().Reload(doc.Kind(), doc.Name(), spec); !st) return st;
  }
  return {};
}

core::Status Server::Start() {
  Router& router = impl_->router;
  // Assets, without the prefix.
  router.Add("*", "/sarkle/assets/*", [](const HTTPRequest& req, HTTPResponse& resp) {
    auto asset = FindAsset(std::string_view(req.path).substr(std::string_view("/sarkle/assets/").size()));
    if (!asset) {
      resp.status = 404;
      resp.Write("404 page not found\n");
      return;
    }
    resp.SetHeader("Content-Type", std::string(asset->content_type));
    resp.Write(asset->data);
  });
  // Added before the proxy and placeholder routes: on equal rank the Router keeps the earlier one,
  // so a handler's endpoint wins over a placeholder with the same method and pattern.
  for (const auto& [kind, handler] : registry_.Handlers) {
    auto* proxied = dynamic_cast<ProxyHandler*>(handler.get());
    if (!proxied) continue;
    for (HTTPEndpoint& ep : proxied->GetProxyEndpoints(*this)) {
      if (ep.Method != "GET" && ep.Method != "POST")
        return core::Failf("unknown endpoint method {} for handler {}", ep.Method, kind);
      router.Add(ep.Method, ep.URL, std::move(ep.Handler));
    }
  }
  HTTPHandlerFunc proxy = [this](const HTTPRequest& req, HTTPResponse& resp) {
    if (!proxy_) {
      SendError(resp, "Bad Gateway", core::Error("no proxy set up"), 502);
      return;
    }
    proxy_->ServeHTTP(req, resp);
  };
  for (const char* p : {"/public/*", "/api/datasources/proxy/*", "/api/datasources/*", "/api/plugins/*", "/avatar/*"})
    router.Add("GET", p, proxy);
  // Only these two patterns forward a POST. One to "/api/plugins/x" gets 405, unless a handler
  // endpoint takes it.
  for (const char* p : {"/api/datasources/proxy/*", "/api/ds/query"}) router.Add("POST", p, proxy);
  for (const Placeholder& p : kPlaceholders) {
    std::string reply = p.reply;
    router.Add(p.method, p.path, [reply](const HTTPRequest&, HTTPResponse& resp) {
      resp.SetHeader("Content-Type", "application/json");
      resp.Write(reply);
    });
  }
  router.Add("GET", "/", [this](const HTTPRequest&, HTTPResponse& resp) {
    core::Result<std::string> page;
    {
      // The page is built as a string under the lock and sent after its release.
      std::shared_lock lock(mu_);
      page = IndexPage(resources_.AsList(), parser_errors_, current_context_);
    }
    if (!page) return SendError(resp, "Error while executing template", page.error(), 500);
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.Write(*page);
  });
  // Does not shadow the assets: for "/sarkle/assets/style.css" this route ranks {3,2,2} and the
  // asset route {3,3,1}, so the literal second segment wins.
  router.Add("GET", "/sarkle/{kind}/{name}", [this](const HTTPRequest& req, HTTPResponse& resp) {
    std::string kind = req.Param("kind"), name = req.Param("name");
    auto handler = registry_.GetHandler(kind);
    if (!handler)
      return SendError(resp, fmt::format("Error getting handler for {}/{}", kind, name), handler.error(), 500);
    auto* proxied = dynamic_cast<ProxyHandler*>(handler->get());
    if (!proxied) {
      std::string message = fmt::format("{} is not supported by the Sarkle server", kind);
      return SendError(resp, message, core::Error(message), 500);
    }
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.Write(IframePage(proxied->ProxyURL(name), current_context_));
  });

  // Bound before the browser opens, so that port 0 has its number by then.
  boost::system::error_code ec;
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->accept_ioc);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_));
  impl_->acceptor->open(endpoint.protocol(), ec);
  // Must precede bind to have an effect. Each step runs only if the one before succeeded, so ec
  // keeps the first error.
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(endpoint, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Failf("listen tcp 127.0.0.1:{}: {}", port_, ec.message());
  // Refusal compares Host against this number, so it has to be the real one before any request is
  // served.
  port_ = impl_->acceptor->local_endpoint().port();

  // A failed parse is printed but does not stop the server.
  if (auto parsed = ParseResources(resource_path_); !parsed) {
    std::fwrite(parsed.error().message().data(), 1, parsed.error().message().size(), stdout);
    std::fflush(stdout);
  }
  // The socket is already listening, so the browser's first connection waits in the queue until
  // the accept loop takes it.
  if (open_browser_) {
    auto browser = BrowserInterface::New(registry_, resource_path_, port_);
    if (!browser) return core::Fail(browser.error());
    // Qualified because the method Server::Resources hides the type's name here.
    sarkle::Resources snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot.Merge(resources_);
    }
    if (auto st = browser->Open(snapshot); !st) return st;
  }
  if (watch_) {
    // The hub starts before the watcher, whose callbacks push through it.
    Hub::Default().Initialize();
    auto watcher = Watcher::New([this](const std::string& path) { return WatchCallback(path); });
    if (!watcher) return core::Fail(watcher.error());
    watcher_ = std::move(*watcher);
    for (const std::string& p : watch_paths_)
      if (auto st = watcher_->Add(p); !st) return st;
    watcher_->Watch();
  }
  std::printf("Listening on %s\n", URL("/").c_str());
  std::fflush(stdout);

  for (;;) {
    // Shared with the connection's thread, because the socket belongs to this context and must not
    // outlive it.
    auto ioc = std::make_shared<asio::io_context>();
    tcp::socket socket = impl_->acceptor->accept(*ioc, ec);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) continue;
      return core::Failf("accept: {}", ec.message());
    }
    // Serve blocks, and a live page holds its connection open, so each one gets its own thread.
    std::thread([this, ioc, s = std::move(socket)]() mutable { impl_->Serve(*this, ioc, std::move(s)); }).detach();
  }
}

// Keeps a pointer to registry, which must outlive the returned object.
core::Result<BrowserInterface> BrowserInterface::New(const Registry& registry, const std::string& resource_path,
                                                     int port) {
  std::error_code ec;
  auto status = fs::status(resource_path, ec);
  if (ec) return core::Failf("stat {}: {}", resource_path, ec.message());
  BrowserInterface b;
  b.registry_ = &registry;
  b.port_ = port;
  b.is_dir_ = fs::is_directory(status);
  return b;
}

core::Status BrowserInterface::Open(const sarkle::Resources& resources) const {
  std::string page = "/";
  if (is_dir_) {
    if (resources.Len() == 0) return core::Failf("no resources found to proxy");
    if (resources.Len() == 1) {
      Resource doc = resources.First();
      auto handler = registry_->GetHandler(doc.Kind());
      if (!handler) return core::Fail(handler.error());
      auto* proxied = dynamic_cast<ProxyHandler*>(handler->get());
      if (!proxied) {
        auto uid = (*handler)->GetUID(doc);
        if (!uid) return core::Fail(uid.error());
        return core::Failf("kind {} (for resource {}) does not support proxying", doc.Kind(), *uid);
      }
      page = proxied->ProxyURL(doc.Name());
    }
  }
  if (!page.starts_with('/')) page.insert(page.begin(), '/');
  std::string url = fmt::format("http://localhost:{}{}", port_, page);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); err != 0)
    return core::Failf("exec: \"xdg-open\": {}", std::strerror(err));
  // Not waited for; reaped when it ends.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace sarkle::preview
