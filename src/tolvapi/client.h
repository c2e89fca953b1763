// The rotavo API client: requests under the API root with the raw token, a
// client-side rate limit, retries on 429 and server errors, and refused
// answers reported with their flattened error body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/catalogue.h"
#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "tolvapi/limiter.h"
#include "tolvapi/records.h"
#include "tolvapi/services.h"

namespace transport {
class RetryingClient;
}

namespace tolvapi {

// What a request carries besides method and path: a query (GET, DELETE) or a
// JSON body (POST, PUT).
struct Payload {
  std::optional<QueryValues> query{};
  std::optional<std::string> body{};
};

// Receives an accepted answer's body.
using BodySink = std::function<core::Status(std::string_view body)>;

struct Options {
  std::shared_ptr<transport::RoundTripper> transport{};  // none: the default HTTP client
  std::shared_ptr<Clock> clock{};                          // none: the steady clock
};

class Client : public Services {
 public:
  // "Token required" before "BaseUrl required"; a URL that does not parse fails.
  static core::Result<std::shared_ptr<Client>> New(std::string_view baseURL, std::string token, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The API root, ending in "api/v1/".
  std::string BaseURL() const;

  // A request for a path relative to the API root (kept escaped as given).
  core::Result<transport::Request> NewRequest(std::string_view method, std::string_view path, Payload payload) const;
  // Waits for a token of the bucket, sends through the retrying client and
  // checks the answer; an accepted body goes to the sink when one is given.
  core::Status Do(const core::Context& ctx, transport::Request& req, const BodySink& sink) const;

  // Sent as "User-Agent" when not empty.
  std::string UserAgent;

 private:
  Client(std::string token, Options options);
  core::Status setBaseURL(std::string_view url);

  std::unique_ptr<transport::RetryingClient> client_;
  std::string token_;
  common::ParsedURL baseURL_;
  bool disableRetries_ = false;
  std::unique_ptr<TokenBucket> limiter_;
};

// Passes 200, 201, 202, 204 and 304; any other status gives the error
// "<method> <scheme>://<host><decoded path>: <status> <message>" marked with
// the status and body.
core::Status CheckResponse(const transport::Request& req, const transport::Response& resp);

// Flattens a decoded error body: texts as they are, lists as "[a, b]",
// objects as their "{key: value}" pieces sorted and joined by ", ".
std::string parseError(const nlohmann::json& value);

// An object ID as one escaped path segment ("." and ".." too); empty fails.
core::Result<std::string> PathSegment(std::string_view id);

}  // namespace tolvapi
