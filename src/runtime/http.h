// The HTTP model of resource calls: request, response writer, route table, and
// the adapter that serves resource calls with an HTTP handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "runtime/handlers.h"
#include "runtime/header.h"

namespace backend {

struct HTTPRequest {
  core::Context ctx = core::Context::Background();  // carries the plugin context and user
  std::string Method;
  std::string Target;   // path, then "?" and the raw query when there is one
  std::string Path;     // decoded path of the target
  std::string RawQuery; // query part as received, without "?"
  HeaderMap Header;     // names as received from the call
  std::optional<std::string> Body;  // absent when the call had no body

  // Decoded query values (first value per key, or all values).
  std::string QueryValue(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> Query() const;
  // First value of a header, names compared case-insensitively.
  std::string HeaderValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  virtual size_t Write(std::string_view data) = 0;
  // Writes a whole buffer; a writer that holds nothing yet may keep it instead of copying it.
  virtual size_t WriteBuffer(std::string&& data) { return Write(data); }
  virtual void Flush() = 0;
};

using HTTPHandler = std::function<void(ResponseWriter& w, const HTTPRequest& r)>;

// Writes a plain-text error answer: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", the code, then the text and a newline.
void HTTPError(ResponseWriter& w, std::string_view text, int code);

// Route table with exact-path routes; other paths answer 404 "404 page not found".
class Mux {
 public:
  void Handle(std::string path, HTTPHandler handler);
  void Serve(ResponseWriter& w, const HTTPRequest& r) const;
  bool Has(const std::string& path) const { return routes_.count(path) > 0; }

 private:
  std::map<std::string, HTTPHandler> routes_;
};

// Media type of the data by the WHATWG sniffing rules (first 512 bytes).
std::string DetectContentType(std::string_view data);

// Serves resource calls with an HTTP handler: the call becomes a request, the
// handler's writes are buffered and sent as response messages.
std::shared_ptr<CallResourceHandler> NewHTTPResourceHandler(HTTPHandler handler);

}  // namespace backend
