// The runtime under every generated operation: it writes the request an
// operation record describes, authenticates and sends it, picks the consumer
// for the answer's media type and hands the answer to the operation's reader.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"

namespace transport {
class RoundTripper;
class Headers;
}  // namespace transport

namespace client {

class Formats;

// Default time-out of an operation: it covers all attempts and waits.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// Marks an error that carries an answer's status: APIError for undocumented
// statuses, response records for documented ones.
extern const core::Sentinel kAPIError;
extern const core::Sentinel kResponseError;
// The answer body ended before any value could be read.
extern const core::Sentinel kEmptyBody;

// Whether err came from an answer with this status code.
bool IsCode(const core::Error& err, int code);

// The request an operation writes its parameters into.
class ClientRequest {
 public:
  virtual ~ClientRequest() = default;
  virtual core::Status SetTimeout(std::chrono::milliseconds timeout) = 0;
  virtual core::Status SetPathParam(std::string_view name, std::string value) = 0;
  virtual core::Status SetQueryParam(std::string_view name, std::vector<std::string> values) = 0;
  virtual core::Status SetHeaderParam(std::string_view name, std::vector<std::string> values) = 0;
  // The body as JSON text (the producer writes it).
  virtual core::Status SetBodyParam(std::string json_text) = 0;
  // Any header, as the authentication writers set them.
  virtual void SetHeader(std::string_view name, std::string value) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
};

// An answer as the readers see it.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  virtual int Code() const = 0;
  virtual std::string_view Body() const = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
};

// What a consumer decodes into: a record, list, free-form value, text or bytes.
class PayloadTarget {
 public:
  virtual ~PayloadTarget() = default;
  virtual core::Status FromJSON(const nlohmann::json& value) = 0;
  // Raw text or bytes; targets that cannot hold them fail.
  virtual core::Status FromBytes(std::string_view bytes) = 0;
  // Whether the target holds text or bytes (FromBytes) rather than a value.
  virtual bool HoldsText() const { return false; }
};

// Decodes a body into a target; an empty body gives kEmptyBody.
using Consumer = std::function<core::Status(std::string_view body, PayloadTarget& target)>;

class RequestWriter {
 public:
  virtual ~RequestWriter() = default;
  virtual core::Status WriteToRequest(ClientRequest& req, const Formats& formats) const = 0;
};

class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // The success record as the result, any other record as the error.
  virtual core::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const = 0;
};

using AuthInfoWriter = std::function<core::Status(ClientRequest& req, const Formats& formats)>;

struct ClientOperation {
  std::string ID;
  std::string Method;
  std::string PathPattern;
  std::vector<std::string> ProducesMediaTypes;
  std::vector<std::string> ConsumesMediaTypes;
  std::vector<std::string> Schemes;
  AuthInfoWriter AuthInfo;  // none: the runtime's default authentication
  std::shared_ptr<const RequestWriter> Params;
  std::shared_ptr<const ResponseReader> Reader;
  std::optional<core::Context> Context;
  std::shared_ptr<transport::RoundTripper> Client;
};

// Receives the operation record before it is submitted; may change any field.
using ClientOption = std::function<void(ClientOperation&)>;
using ClientOptions = std::vector<ClientOption>;

// An answer whose status the operation does not document.
struct APIError {
  std::string OperationName;  // "[GET /search] search"
  int Code = 0;
  std::string Body;

  bool IsSuccess() const { return Code / 100 == 2; }
  bool IsRedirect() const { return Code / 100 == 3; }
  bool IsClientError() const { return Code / 100 == 4; }
  bool IsServerError() const { return Code / 100 == 5; }
  bool IsCode(int code) const { return Code == code; }
  // "%s (status %d): %s"
  std::string Error() const;
  // The error value operations return: marked kAPIError, with status and body.
  core::Error ToError() const;
};

class Runtime {
 public:
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  // Sends every request; the retrying transport unless the configuration
  // brought a client of its own.
  std::shared_ptr<transport::RoundTripper> Sender;
  AuthInfoWriter DefaultAuthentication;
  std::map<std::string, Consumer> Consumers;
  bool Debug = false;
  // Header names whose values debug output leaves out.
  std::vector<std::string> RedactHeaders;
  // The transport under the retrying one and the TLS settings it was made
  // for: a runtime rebuilt with the same settings keeps its connections.
  std::shared_ptr<transport::RoundTripper> BaseTransport;
  std::shared_ptr<const void> BaseTLS;

  Runtime();

  // Writes, authenticates and sends the request the operation describes and
  // returns what its reader returns.
  core::Result<std::any> Submit(const ClientOperation& op) const;
};

// JSON text of a value as the records' texts show it: compact, with "<", ">"
// and "&" escaped.
std::string EscapedJSONText(const nlohmann::json& value);
std::string EscapedJSONText(const nlohmann::ordered_json& value);

// Decodes the first JSON value of a body into the target; an empty body gives
// kEmptyBody.
core::Status ConsumeJSON(std::string_view body, PayloadTarget& target);

// The decoders of the other media types. YAML (the first document), XML (the
// document element, read by core::ReadXML) and CSV (a list of records, each a
// list of texts) give a text target the body as it came once it decodes, and
// any other target the decoded value; an empty body gives kEmptyBody.
// ConsumeText hands text (text/plain, text/html) and raw bytes to text targets
// only.
core::Status ConsumeYAML(std::string_view body, PayloadTarget& target);
core::Status ConsumeXML(std::string_view body, PayloadTarget& target);
core::Status ConsumeCSV(std::string_view body, PayloadTarget& target);
core::Status ConsumeText(std::string_view body, PayloadTarget& target);

// The records of a CSV text (RFC 4180: fields split at ",", records at line
// ends; double-quoted fields may hold commas, line ends and doubled quotes).
core::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text);

// Parses a media type ("application/json; charset=utf-8" -> "application/json").
core::Result<std::string> ParseMediaType(std::string_view text);

// A value as one path segment: letters, digits and "-_.~$&+:=@" stay, every
// other byte is percent-encoded (a whole "." or ".." segment too).
std::string EscapePathSegment(std::string_view s);

}  // namespace client
