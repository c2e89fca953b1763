// What the preview server offers handlers and providers that can proxy: the
// buffered HTTP exchange of one route, the routes a handler adds, the reverse
// proxy to a remote service, and the server operations the routes use.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sarkle/resource.h"

namespace sarkle {

// "%XX" escapes decoded (a bad one stays as written); with plus_is_blank, as
// in a query, "+" is a blank.
std::string Unescape(std::string_view s, bool plus_is_blank);

// One request as the router hands it to a route.
struct HTTPRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // after "?", still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Path parameters of the route ("uid" of "/d/{uid}/{slug}").
  std::map<std::string, std::string> params;

  // The first value of a header (names compare without case), or empty.
  std::string Header(std::string_view name) const;
  // The first decoded value of a query parameter, or empty.
  std::string Query(std::string_view key) const;
  std::string Param(std::string_view name) const;
};

// The reply, sent whole once the route returns.
struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void Write(std::string_view data) { body.append(data); }
};

using HTTPHandlerFunc = std::function<void(const HTTPRequest&, HTTPResponse&)>;

// A route a ProxyHandler adds to the preview server.
struct HTTPEndpoint {
  std::string Method;  // "GET" or "POST"
  std::string URL;     // a pattern with {name} placeholders
  HTTPHandlerFunc Handler;
};

// Forwards preview requests to the remote service and relays its answers.
class ReverseProxy {
 public:
  virtual ~ReverseProxy() = default;
  virtual void ServeHTTP(const HTTPRequest& req, HTTPResponse& resp) = 0;
};

// The plain-text error answer "<message>\n" with the status, and the log
// line "<status> - <message>: <cause>" on standard error.
void SendError(HTTPResponse& resp, std::string_view message, const core::Error& cause, int status);

// The preview server as its routes see it.
class PreviewServer {
 public:
  virtual ~PreviewServer() = default;
  // Guards Resources() and the last parse error: shared to read, unique to change.
  virtual std::shared_mutex& Mutex() = 0;
  virtual sarkle::Resources& Resources() = 0;
  // Parses a path and merges the documents into Resources(); takes the lock itself.
  virtual core::Result<sarkle::Resources> ParseResources(const std::string& path) = 0;
  // Writes an edited dashboard back to its source file; takes the lock itself.
  virtual core::Status UpdateResource(const std::string& uid, const Resource& resource) = 0;
  virtual std::string UserAgent() const = 0;
};

// A handler that serves proxied pages of its kind.
class ProxyHandler {
 public:
  virtual ~ProxyHandler() = default;
  virtual std::vector<HTTPEndpoint> GetProxyEndpoints(PreviewServer& server) = 0;
  // The preview path of an object.
  virtual std::string ProxyURL(std::string_view uid) const = 0;
};

}  // namespace sarkle
