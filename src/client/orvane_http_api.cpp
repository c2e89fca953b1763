/*
 * Builds the runtime that requests go through from a configuration record, and the API object that
 * hands this runtime to its areas. Build stacks the retrying transport on a base transport and
 * gathers the writers that add authentication headers. The API object and the header writer for
 * the organisation share one configuration record. The With methods change that record first and
 * then build a new runtime from it, passing the old one along so its connections can be reused.
 */
#include "client/orvane_http_api.h"

#include "client/formats.h"
#include "client/runtime.h"
#include "http/http.h"
#include "http/retry.h"

namespace client {

namespace {

// The base transport: the shared default without TLS settings, else a client
// of its own; a runtime rebuilt with the same TLS settings keeps its pool.
std::shared_ptr<transport::RoundTripper> BaseTransport(const TransportConfig& cfg, const Runtime* previous) {
  if (!cfg.TLSConfig) return transport::DefaultClient();
  // Reuse needs an equal TLS setting; otherwise the old client would go on connecting with the
  // former one.
  if (previous && previous->BaseTransport && previous->BaseTLS == cfg.TLSConfig) return previous->BaseTransport;
  transport::ClientOptions opts;
  opts.tls = cfg.TLSConfig;
  return std::make_shared<transport::HTTPClient>(std::move(opts));
}

std::shared_ptr<Runtime> Build(const std::shared_ptr<TransportConfig>& cfg, const Runtime* previous) {
  auto rt = std::make_shared<Runtime>();
  rt->BaseTransport = BaseTransport(*cfg, previous);
  rt->BaseTLS = cfg->TLSConfig;

  auto retry = std::make_shared<transport::RetryableTransport>();
  retry->Transport = rt->BaseTransport;
  retry->NumRetries = cfg->NumRetries;
  retry->RetryTimeout = cfg->RetryTimeout;
  retry->RetryStatusCodes = cfg->RetryStatusCodes;
  retry->HTTPHeaders = cfg->HTTPHeaders;

  rt->Host = cfg->Host;
  rt->BasePath = cfg->BasePath;
  rt->Schemes = cfg->Schemes;
  // A client from the configuration takes the place of the retrying transport, so the retry
  // settings and HTTPHeaders given to that transport do not act on its requests.
  rt->Sender = cfg->Client ? cfg->Client : std::shared_ptr<transport::RoundTripper>(retry);

  std::vector<AuthInfoWriter> writers;
  if (cfg->BasicAuth) {
    // A missing password is encoded as an empty one, so the user "admin" gives the text "admin:"
    // before encoding.
    std::string value = "Basic " + transport::Base64Encode(cfg->BasicAuth->username + ":" +
                                                           cfg->BasicAuth->password.value_or(""));
    writers.push_back([value](ClientRequest& req, const Formats&) -> core::Status {
      req.SetHeader("Authorization", value);
      return {};
    });
  }
  // Zero means no organisation header. Whether the writer exists is settled here, though its value
  // is read later, so going from 0 to an id takes a new runtime.
  if (cfg->OrgID != 0) {
    // Read when the request is written, from the configuration record.
    writers.push_back([cfg](ClientRequest& req, const Formats&) -> core::Status {
      req.SetHeader("X-Orvane-Org-Id", std::to_string(cfg->OrgID));
      return {};
    });
  }
  // The key is copied into the header value now, so a later change to the record shows only after
  // a rebuild. This writer runs after the basic one and sets the same header.
  if (!cfg->APIKey.empty()) {
    std::string value = "Bearer " + cfg->APIKey;
    writers.push_back([value](ClientRequest& req, const Formats&) -> core::Status {
      req.SetHeader("Authorization", value);
      return {};
    });
  }
  // Writers run in the order they were added, and the first failure stops the rest and is
  // returned.
  rt->DefaultAuthentication = [writers](ClientRequest& req, const Formats& formats) -> core::Status {
    for (const auto& w : writers)
      if (auto st = w(req, formats); !st) return st;
    return {};
  };
  rt->Debug = cfg->Debug;
  for (const auto& [name, value] : cfg->HTTPHeaders) rt->RedactHeaders.push_back(name);
  return rt;
}

}  // namespace

std::shared_ptr<Runtime> NewRuntime(const std::shared_ptr<TransportConfig>& cfg) { return Build(cfg, nullptr); }

std::shared_ptr<OrvaneHTTPAPI> New(std::shared_ptr<Runtime> transport, std::shared_ptr<TransportConfig> cfg,
                                   std::shared_ptr<const Formats> formats) {
  if (!formats) formats = Formats::Default();
  auto api = std::make_shared<OrvaneHTTPAPI>();
  // The areas must be built before transport and formats are moved from below.
  api->BuildAreas(transport, formats);
  api->Transport = std::move(transport);
  api->cfg_ = std::move(cfg);
  api->formats_ = std::move(formats);
  return api;
}

std::shared_ptr<OrvaneHTTPAPI> NewHTTPClientWithConfig(std::shared_ptr<const Formats> formats,
                                                       std::shared_ptr<TransportConfig> cfg) {
  if (!cfg) cfg = DefaultTransportConfig();
  auto rt = NewRuntime(cfg);
  return New(std::move(rt), std::move(cfg), std::move(formats));
}

std::shared_ptr<OrvaneHTTPAPI> NewHTTPClient(std::shared_ptr<const Formats> formats) {
  return NewHTTPClientWithConfig(std::move(formats), nullptr);
}

// The copied record keeps With calls on the clone from changing the original's settings; the
// runtime is shared until such a call builds the clone its own.
std::shared_ptr<OrvaneHTTPAPI> OrvaneHTTPAPI::Clone() const {
  return New(Transport, std::make_shared<TransportConfig>(*cfg_), formats_);
}

int64_t OrvaneHTTPAPI::OrgID() const { return cfg_->OrgID; }

// The record must change before Build, which decides from it whether to add the header. The object
// is changed in place and returned for chaining.
OrvaneHTTPAPI& OrvaneHTTPAPI::WithOrgID(int64_t org_id) {
  cfg_->OrgID = org_id;
  SetTransport(Build(cfg_, Transport.get()));
  return *this;
}

OrvaneHTTPAPI& OrvaneHTTPAPI::WithRetries(int num_retries, std::chrono::milliseconds retry_timeout,
                                          std::vector<std::string> retry_status_codes) {
  cfg_->NumRetries = num_retries;
  cfg_->RetryTimeout = retry_timeout;
  cfg_->RetryStatusCodes = std::move(retry_status_codes);
  SetTransport(Build(cfg_, Transport.get()));
  return *this;
}

// A null client brings the retrying transport back, since Build then finds no client in the
// record.
OrvaneHTTPAPI& OrvaneHTTPAPI::WithHTTPClient(std::shared_ptr<transport::RoundTripper> client) {
  cfg_->Client = std::move(client);
  SetTransport(Build(cfg_, Transport.get()));
  return *this;
}

// The areas are given the runtime separately, so both must be switched together or they would go
// on sending through the old one.
void OrvaneHTTPAPI::SetTransport(std::shared_ptr<Runtime> transport) {
  Transport = std::move(transport);
  SetAreaTransports(Transport);
}

}  // namespace client
