// Request bodies and answer targets of the client core: body values and their
// encoding by content type, multipart forms, file parts and scratch files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvcom {

struct XMLShape;

// Raw bytes, sent as they are; without a content type they are sniffed.
struct BodyBytes {
  std::string data;
};
// Text, sent as it is.
struct BodyText {
  std::string text;
};
// A file read to its end.
struct BodyFile {
  std::filesystem::path path;
};
// A record, mapping or list, written as JSON or XML by the content type;
// `name` is the XML document element.
struct BodyValue {
  std::string name;
  nlohmann::json value;
};
using Body = std::variant<std::monostate, BodyBytes, BodyText, BodyFile, BodyValue>;

// A record as a body value: its JSON form (failing where its JSON text would)
// and its name.
template <typename R>
core::Result<Body> RecordBody(const R& record) {
  auto m = record.Encode();
  if (!m) return core::Fail(m.error());
  return Body(BodyValue{std::string(R::kXMLName), std::move(*m)});
}

// Whether the content type names JSON, or XML ("application/problem+json;
// charset=utf-8" is JSON). A type can match both.
bool IsJSONContentType(std::string_view contentType);
bool IsXMLContentType(std::string_view contentType);

// The bytes of the body: values as JSON (HTML characters escaped, a line
// break after) or XML by the content type. Empty bytes fail with
// "invalid body type <content type>\n".
core::Result<std::string> setBody(const Body& body, std::string_view contentType);
// The content type of a body that has none given.
std::string detectContentType(const Body& body);

// A multipart/form-data body.
class MultipartWriter {
 public:
  // A random boundary.
  MultipartWriter();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  void WriteField(std::string_view name, std::string_view value);
  void WriteFile(std::string_view field, std::string_view fileName, std::string_view bytes);
  // Ends the form; nothing is written after.
  void Close();
  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string FormDataContentType() const;
  const std::string& Body() const { return body_; }

 private:
  void begin(std::string_view disposition, std::string_view contentType);
  std::string boundary_;
  std::string body_;
  bool closed_ = false;
};

// Adds the file at the cleaned path as a part named `field`, with the path's
// last element as its file name.
core::Status addFile(MultipartWriter& w, std::string_view field, const std::filesystem::path& path);

// A form file: form field name, file name (its last element is sent) and bytes.
struct FormFile {
  std::string fieldName;
  std::string fileName;
  std::string bytes;
};
// Form values in the order they were added; a name that begins with "@" names
// a file field whose values are file paths.
using FormParams = std::vector<std::pair<std::string, std::vector<std::string>>>;

// An answer written to a file of its own in the scratch directory
// ("HttpClientFile" and random digits), positioned at its start; the file
// goes when the last reference to it does.
struct ScratchFile {
  std::filesystem::path path;
  std::shared_ptr<std::FILE> file;
};
core::Result<ScratchFile> writeScratchFile(std::string_view bytes);

}  // namespace orvcom
