// Client of the SLO service reached under the server's plugin resource path:
// list, create, read, replace and delete SLO definitions, over the generated
// client core the portal client shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvcom/core.h"
#include "sloapi/models.h"

namespace sloapi {

using orvcom::Answer;
using orvcom::Configuration;
using orvcom::GenericOpenAPIError;
using orvcom::NoResult;

// An empty header mapping, the generator's user agent and the one server
// entry "/api/plugins/orvane-slo-app/resources".
std::shared_ptr<Configuration> NewConfiguration();

class DefaultAPIService;

struct ApiV1SloGetRequest {
  core::Context ctx;
  const DefaultAPIService* ApiService = nullptr;
  Answer<std::optional<ApiSLOListResponse>> Execute() const;
};
struct ApiV1SloPostRequest {
  core::Context ctx;
  const DefaultAPIService* ApiService = nullptr;
  std::shared_ptr<const sloapi::SloV00Slo> sloV00Slo;
  ApiV1SloPostRequest SloV00Slo(const sloapi::SloV00Slo& v) const;
  Answer<std::optional<ApiSLOCreateResponse>> Execute() const;
};
struct ApiV1SloIdGetRequest {
  core::Context ctx;
  const DefaultAPIService* ApiService = nullptr;
  std::string id;
  Answer<std::optional<sloapi::SloV00Slo>> Execute() const;
};
struct ApiV1SloIdPutRequest {
  core::Context ctx;
  const DefaultAPIService* ApiService = nullptr;
  std::string id;
  std::shared_ptr<const sloapi::SloV00Slo> sloV00Slo;
  ApiV1SloIdPutRequest SloV00Slo(const sloapi::SloV00Slo& v) const;
  Answer<NoResult> Execute() const;
};
struct ApiV1SloIdDeleteRequest {
  core::Context ctx;
  const DefaultAPIService* ApiService = nullptr;
  std::string id;
  Answer<NoResult> Execute() const;
};

class DefaultAPIService {
 public:
  explicit DefaultAPIService(const orvcom::APIClientCore* client) : client_(client) {}

  ApiV1SloGetRequest V1SloGet(const core::Context& ctx) const;
  Answer<std::optional<ApiSLOListResponse>> V1SloGetExecute(const ApiV1SloGetRequest& r) const;
  ApiV1SloPostRequest V1SloPost(const core::Context& ctx) const;
  Answer<std::optional<ApiSLOCreateResponse>> V1SloPostExecute(const ApiV1SloPostRequest& r) const;
  ApiV1SloIdGetRequest V1SloIdGet(const core::Context& ctx, std::string id) const;
  Answer<std::optional<SloV00Slo>> V1SloIdGetExecute(const ApiV1SloIdGetRequest& r) const;
  ApiV1SloIdPutRequest V1SloIdPut(const core::Context& ctx, std::string id) const;
  Answer<NoResult> V1SloIdPutExecute(const ApiV1SloIdPutRequest& r) const;
  ApiV1SloIdDeleteRequest V1SloIdDelete(const core::Context& ctx, std::string id) const;
  Answer<NoResult> V1SloIdDeleteExecute(const ApiV1SloIdDeleteRequest& r) const;

 private:
  const orvcom::APIClientCore* client_;
};

class APIClient : public orvcom::APIClientCore {
 public:
  explicit APIClient(std::shared_ptr<Configuration> cfg);
  DefaultAPIService DefaultAPI{this};
};

// Puts a default HTTP client into the configuration when it has none.
std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

}  // namespace sloapi
