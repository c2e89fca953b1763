// The retrying transport: extra headers on every request, the body kept in
// memory, and repeats on connection errors and matching status codes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"

namespace transport {

class RetryableTransport : public RoundTripper {
 public:
  std::shared_ptr<RoundTripper> Transport;
  int NumRetries = 0;
  // Wait before each repeat; zero doubles it from 2 s.
  std::chrono::milliseconds RetryTimeout{0};
  // Three-character patterns ("5xx", "429"); empty means "429" and "5xx".
  std::vector<std::string> RetryStatusCodes;
  std::map<std::string, std::string> HTTPHeaders;

  // Waits end when ctx ends: the request then fails with the context's error.
  core::Result<Response> RoundTrip(const core::Context& ctx, Request& req) override;
};

// Whether an answer with this status is to be repeated; an error names a
// pattern that is not three characters long.
core::Result<bool> matchRetryCode(int code, const std::vector<std::string>& patterns);

}  // namespace transport
