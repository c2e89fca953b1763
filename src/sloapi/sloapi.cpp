/*
 * Turns typed SLO calls into HTTP operations and their answers back into records. A service method
 * hands out a request value holding the context and the service; the caller may add a body and
 * then calls Execute, which goes back to the service's matching Execute method. That method pairs
 * a constant operation spec with arguments from args and passes both to run, which sends them and
 * decodes the answer. Requests point to their service and the service points to its client by raw
 * pointer, so the client has to outlive its requests.
 */
#include "sloapi/sloapi.h"

#include "http/http.h"

namespace sloapi {
namespace {

// Decodes the body into an ApiErrorResponse and hands it over type-erased, so that one function
// pointer type fits the spec. When decodeBody succeeds but holds no value, the record stays
// default-constructed and is still returned; only a decoding failure becomes an error.
core::Result<std::any> decodeErrorModel(int, std::string_view body, std::string_view contentType) {
  auto j = orvcom::decodeBody(body, contentType, &ApiErrorResponse::XMLShape());
  if (!j) return core::Fail(j.error());
  ApiErrorResponse m;
  if (*j)
    if (auto st = m.Decode(**j); !st) return core::Fail(st.error());
  return std::any(std::move(m));
}

// The five specs share the 400 and 500 statuses and the one error decoder, so a change here
// reaches every operation. The last two flags say whether the operation sends a body and whether
// it has a result.
orvcom::OperationSpec spec(std::string_view id, std::string_view method, std::string_view path, bool body,
                           bool result) {
  return orvcom::OperationSpec{id, method, path, body, result, {400, 500}, &decodeErrorModel};
}

const orvcom::OperationSpec kGet = spec("DefaultAPIService.V1SloGet", "GET", "/v1/slo", false, true);
const orvcom::OperationSpec kPost = spec("DefaultAPIService.V1SloPost", "POST", "/v1/slo", true, true);
const orvcom::OperationSpec kIdGet = spec("DefaultAPIService.V1SloIdGet", "GET", "/v1/slo/{id}", false, true);
// The result flag is false here and for the delete, matching the NoResult type their Execute
// methods give to run; the two have to change together.
const orvcom::OperationSpec kIdPut = spec("DefaultAPIService.V1SloIdPut", "PUT", "/v1/slo/{id}", true, false);
const orvcom::OperationSpec kIdDelete = spec("DefaultAPIService.V1SloIdDelete", "DELETE", "/v1/slo/{id}", false, false);

// A null pointer means the operation has no such argument at all. This differs from a body pointer
// that points to an empty shared_ptr, which means the body exists but the caller did not set it.
orvcom::OperationArgs args(const std::string* id, const std::shared_ptr<const SloV00Slo>* body) {
  orvcom::OperationArgs a;
  if (id) a.pathValues = {{"id", orvcom::parameterValueToString(*id, "id")}};
  if (body) {
    // An unset body is recorded as required but absent and is not dereferenced, so
    // executeOperation is told about it by name. Example: V1SloPost(ctx).Execute() without
    // SloV00Slo gives {"sloV00Slo", false} and no a.body.
    a.required = {{"sloV00Slo", *body != nullptr}};
    if (*body) a.body = (*body)->MarshalJSON();
  }
  return a;
}

// Sends one operation; T is the result record, or NoResult.
template <typename T>
auto run(const orvcom::APIClientCore& client, const core::Context& ctx, const orvcom::OperationSpec& s,
         orvcom::OperationArgs a) {
  using Out = std::conditional_t<std::is_same_v<T, NoResult>, NoResult, std::optional<T>>;
  Answer<Out> out;
  orvcom::SentOperation sent = orvcom::executeOperation(client, ctx, s, std::move(a));
  if constexpr (!std::is_same_v<T, NoResult>) {
    // Decoding needs both a call without error and an HTTP answer, so an earlier error is not
    // overwritten by a decoding one.
    if (!sent.err && sent.http) {
      auto j = orvcom::decodeBody(sent.http->body, sent.http->headers.Get("Content-Type"), &T::XMLShape());
      if (!j) orvcom::failDecoding(sent, j.error());
      else if (*j) {
        // Decoding goes into a local value, so a record that fails halfway leaves out.Result empty
        // instead of partly filled.
        T v;
        if (auto st = v.Decode(**j); !st) orvcom::failDecoding(sent, st.error());
        else out.Result = std::move(v);
      }
    }
  }
  // The parts are moved out only now because the decoding above reads sent.http and failDecoding
  // works on sent.
  out.HTTP = std::move(sent.http);
  out.Err = std::move(sent.err);
  out.Record = std::move(sent.record);
  return out;
}

}  // namespace

std::shared_ptr<Configuration> NewConfiguration() {
  auto cfg = orvcom::NewConfiguration();
  cfg->UserAgent = "OpenAPI-Generator/1.0.0/cpp";
  // A relative server entry: the path has no scheme or host of its own.
  cfg->Servers = {{"/api/plugins/orvane-slo-app/resources", "API Subpath", {}}};
  cfg->OperationServers.clear();
  return cfg;
}

APIClient::APIClient(std::shared_ptr<Configuration> cfg) : orvcom::APIClientCore(std::move(cfg)) {}

// cfg must not be null, since it is dereferenced at once. The default HTTP client is written into
// the caller's own configuration, so others sharing that object see it too.
std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg) {
  if (!cfg->HTTPClient) cfg->HTTPClient = std::make_shared<transport::HTTPClient>(transport::ClientOptions{});
  return std::make_shared<APIClient>(std::move(cfg));
}

// Returns a changed copy and leaves this request as it was, so the result has to be used. The body
// is copied into a shared constant, so later changes to v do not reach the request, while copies
// of the request share one body.
ApiV1SloPostRequest ApiV1SloPostRequest::SloV00Slo(const sloapi::SloV00Slo& v) const {
  ApiV1SloPostRequest r = *this;
  r.sloV00Slo = std::make_shared<const sloapi::SloV00Slo>(v);
  return r;
}
ApiV1SloIdPutRequest ApiV1SloIdPutRequest::SloV00Slo(const sloapi::SloV00Slo& v) const {
  ApiV1SloIdPutRequest r = *this;
  r.sloV00Slo = std::make_shared<const sloapi::SloV00Slo>(v);
  return r;
}

// ApiService is dereferenced without a check, so requests should come from the service methods
// below; a default-constructed one has a null pointer.
Answer<std::optional<ApiSLOListResponse>> ApiV1SloGetRequest::Execute() const { return ApiService->V1SloGetExecute(*this); }
Answer<std::optional<ApiSLOCreateResponse>> ApiV1SloPostRequest::Execute() const {
  return ApiService->V1SloPostExecute(*this);
}
Answer<std::optional<SloV00Slo>> ApiV1SloIdGetRequest::Execute() const { return ApiService->V1SloIdGetExecute(*this); }
Answer<NoResult> ApiV1SloIdPutRequest::Execute() const { return ApiService->V1SloIdPutExecute(*this); }
Answer<NoResult> ApiV1SloIdDeleteRequest::Execute() const { return ApiService->V1SloIdDeleteExecute(*this); }

ApiV1SloGetRequest DefaultAPIService::V1SloGet(const core::Context& ctx) const { return {ctx, this}; }
// The body starts as null and stays so until SloV00Slo is called on the request.
ApiV1SloPostRequest DefaultAPIService::V1SloPost(const core::Context& ctx) const { return {ctx, this, nullptr}; }
ApiV1SloIdGetRequest DefaultAPIService::V1SloIdGet(const core::Context& ctx, std::string id) const {
  return {ctx, this, std::move(id)};
}
ApiV1SloIdPutRequest DefaultAPIService::V1SloIdPut(const core::Context& ctx, std::string id) const {
  return {ctx, this, std::move(id), nullptr};
}
ApiV1SloIdDeleteRequest DefaultAPIService::V1SloIdDelete(const core::Context& ctx, std::string id) const {
  return {ctx, this, std::move(id)};
}

Answer<std::optional<ApiSLOListResponse>> DefaultAPIService::V1SloGetExecute(const ApiV1SloGetRequest& r) const {
  return run<ApiSLOListResponse>(*client_, r.ctx, kGet, args(nullptr, nullptr));
}
Answer<std::optional<ApiSLOCreateResponse>> DefaultAPIService::V1SloPostExecute(const ApiV1SloPostRequest& r) const {
  return run<ApiSLOCreateResponse>(*client_, r.ctx, kPost, args(nullptr, &r.sloV00Slo));
}
Answer<std::optional<SloV00Slo>> DefaultAPIService::V1SloIdGetExecute(const ApiV1SloIdGetRequest& r) const {
  return run<SloV00Slo>(*client_, r.ctx, kIdGet, args(&r.id, nullptr));
}
// The one operation here that passes both an id for the path and a body. The addresses point into
// r, which outlives the args call that copies from them.
Answer<NoResult> DefaultAPIService::V1SloIdPutExecute(const ApiV1SloIdPutRequest& r) const {
  return run<NoResult>(*client_, r.ctx, kIdPut, args(&r.id, &r.sloV00Slo));
}
Answer<NoResult> DefaultAPIService::V1SloIdDeleteExecute(const ApiV1SloIdDeleteRequest& r) const {
  return run<NoResult>(*client_, r.ctx, kIdDelete, args(&r.id, nullptr));
}

}  // namespace sloapi
