// HTTP requests and answers, the round-tripper interface every transport
// implements, and the libcurl client with its own connection pool and TLS
// settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace transport {

// Header fields in the order they were added; names compare without case.
class Headers {
 public:
  // Replaces every value under the name with this one.
  void Set(std::string_view name, std::string value);
  // Replaces every value under the name with these (none removes the name).
  void SetAll(std::string_view name, std::vector<std::string> values);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The canonical form of a header name: "x-orvane-org-id" -> "X-Orvane-Org-Id".
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of an HTTP status ("Not Found"), empty for a status without one.
std::string_view StatusText(int status);

// Marks the errors of a request that got no answer (it could not be sent, or
// its answer not read), as opposed to the limits of this client.
extern const core::Sentinel kURLError;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: scheme://host[:port]/path?query
  Headers headers;
  std::optional<std::string> body;  // none: no body at all
  // Headers a redirect to another host drops, besides the credentials and
  // the organisation header it always drops.
  std::vector<std::string> host_headers;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// One attempt at sending a request. Implementations are safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Ends early, with the context's error, when ctx ends.
  virtual core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) = 0;
};

// TLS settings of one client. PEM texts take precedence over files.
struct TLSConfig {
  std::string ca_file;
  std::optional<std::string> ca_pem;  // trusted roots in place of the system ones
  std::string cert_file;
  std::optional<std::string> cert_pem;
  std::string key_file;
  std::optional<std::string> key_pem;
  bool insecure_skip_verify = false;
  // Name the server certificate is expected to carry; empty: the URL's host.
  std::string server_name;
};

struct ClientOptions {
  std::shared_ptr<const TLSConfig> tls{};  // none: the platform defaults
  std::chrono::milliseconds connect_timeout{30000};
  int max_redirects = 10;
  // Connections kept open for reuse.
  size_t max_idle = 16;
  // Opens the connection to "host:port" (the URL's, never resolved here) and
  // gives its socket, which the client then owns; none: direct connections.
  std::function<core::Result<int>(const core::Context& ctx, const std::string& address)> dial{};
};

// Sends requests with libcurl. Connections to the same server are reused
// across requests; every client has a pool of its own, so TLS settings never
// leak between clients.
class HTTPClient : public RoundTripper {
 public:
  explicit HTTPClient(ClientOptions options = {});
  ~HTTPClient() override;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Follows up to max_redirects redirects itself, never from https to http.
  // An answer body past core::MaxAnswerBytes() (decompressed) fails the call.
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override;

  const ClientOptions& options() const { return options_; }

 private:
  core::Result<Response> Follow(const core::Context& ctx, Request& req);
  // One exchange; the target of a redirect answer goes to *location.
  core::Result<Response> Send(const core::Context& ctx, const Request& req, std::string* location = nullptr);

  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The client shared by everyone without TLS settings of their own. It is
// never reconfigured.
std::shared_ptr<HTTPClient> DefaultClient();

// Standard Base64 (RFC 4648, padded).
std::string Base64Encode(std::string_view data);

}  // namespace transport
