/*
 * Turns files on disk into resources, collecting errors beside the documents that did parse. Parse
 * takes one file or walks a directory, and ParseFile picks the decoder by extension. Each decoded
 * value then either already is an envelope with kind and spec, which WellFormed checks, or is a
 * bare map that the registry must recognise and NewResource wraps. The source recorded on each
 * resource tells whether its file may be rewritten later.
 */
#include "sarkle/reader/reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/limits.h"
#include "core/yaml.h"

namespace sarkle {

namespace fs = std::filesystem;

namespace {

bool IsDocument(const Value& v) {
  return v.is_object() && v.contains("kind") && v.contains("spec") && v["kind"].is_string();
}

// Whether the envelope holds what the accessors read: texts and maps.
bool WellFormed(const Value& v) {
  auto is = [&](const char* key, bool (Value::*check)() const noexcept) {
    auto it = v.find(key);
    return it == v.end() || ((*it).*check)();
  };
  // The spec is read without a lookup, so IsDocument must have confirmed the key first. An absent
  // apiVersion or metadata passes.
  if (!is("apiVersion", &Value::is_string) || !is("metadata", &Value::is_object) || !v["spec"].is_object()) return false;
  auto meta = v.find("metadata");
  if (meta == v.end()) return true;
  return std::all_of(meta->begin(), meta->end(), [](const Value& m) { return m.is_string(); });
}

core::Result<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return core::Failf("{}", ec.message());
  // The size is checked before any content is loaded.
  if (size > core::MaxAnswerBytes()) return core::Fail(core::SizeError("file", core::MaxAnswerBytes()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  // The input stream is tested, not the text stream: copying an empty file sets the fail bit on
  // the latter, yet that file reads as an empty text.
  if (in.bad()) return core::Failf("cannot read the file");
  return text.str();
}

}  // namespace

ParseResult FileParser::Parse(const std::string& path, const ParserOptions& options) {
  ParseResult out;
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) {
    out.Errors.emplace_back(core::Error::Format("error reading {}: {}", path, ec.message()));
    return out;
  }
  if (!fs::is_directory(status)) {
    ParseFile(path, options, out);
    return out;
  }
  std::vector<std::string> files;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  if (ec) out.Errors.emplace_back(core::Error::Format("error walking {}: {}", path, ec.message()));
  // Directory iteration has no fixed order; sorting makes the order of documents and errors
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    // A separate result per file lets its errors be reclassified before they join the total. An
    // unrecognised extension becomes a warning here, but stays an error when that file was named
    // directly.
    ParseResult one;
    ParseFile(file, options, one);
    out.Documents.Merge(one.Documents);
    for (auto& e : one.Errors) {
      const auto* err = std::any_cast<core::Error>(&e);
      if (err && err->Is(ErrUnrecognisedFormat)) {
        out.Errors.emplace_back(Warning{*err});
      } else {
        out.Errors.push_back(std::move(e));
      }
    }
  }
  return out;
}

// The first bad document ends the file, while documents added before it stay in the result.
void FileParser::ParseFile(const std::string& path, const ParserOptions& options, ParseResult& out) const {
  std::string ext = fs::path(path).extension().string();
  std::string format;
  if (ext == ".yaml" || ext == ".yml") {
    format = "yaml";
  } else if (ext == ".json") {
    format = "json";
  } else {
    out.Errors.emplace_back(UnrecognisedFormatError(path));
    return;
  }
  auto fail = [&](const core::Error& e) { out.Errors.emplace_back(e.Wrap(fmt::format("error parsing {}", path))); };
  auto text = ReadWhole(path);
  if (!text) return fail(text.error());

  std::vector<Value> docs;
  if (format == "json") {
    if (auto st = core::CheckJSONDepth(*text, "document"); !st) return fail(st.error());
    // With exceptions turned off, bad input comes back as a discarded value.
    Value v = Value::parse(*text, nullptr, false);
    if (v.is_discarded()) return fail(core::Error("invalid JSON"));
    docs.push_back(std::move(v));
  } else {
    auto values = core::ReadYAML(*text, "document");
    if (!values) return fail(values.error());
    for (Value& v : *values)
      if (!v.is_null()) docs.push_back(std::move(v));
  }

  // Anything but "json" counts as YAML on both sides: a ".yml" file with output "yaml" compares
  // false with false and matches.
  bool same_format = (format == "json") == (output_format_ == "json");
  for (Value& doc : docs) {
    Resource r;
    if (IsDocument(doc)) {
      if (!WellFormed(doc)) return fail(core::Error("\"apiVersion\", \"metadata\" or \"spec\" has the wrong type, or a metadata value is not a text"));
      if (!doc.contains("metadata")) doc["metadata"] = Value::object();
      r = Resource(std::move(doc));
    } else {
      std::string kind = registry_.Detect(doc);
      // The default kind applies only where no handler recognises the map.
      if (kind.empty()) kind = options.DefaultResourceKind;
      if (kind.empty() || !doc.is_object()) return fail(core::Error("not a resource document"));
      auto handler = registry_.GetHandler(kind);
      if (!handler) return fail(handler.error());
      std::string name;
      // The name is copied out before the document is moved into the new resource; without a text
      // "uid" it stays empty.
      if (auto uid = doc.find("uid"); uid != doc.end() && uid->is_string()) name = uid->get<std::string>();
      auto made = NewResource((*handler)->APIVersion(), kind, std::move(name), std::move(doc));
      if (!made) return fail(made.error());
      r = std::move(*made);
      if (!options.DefaultFolderUID.empty() && (*handler)->UsesFolders()) r.SetMetadata("folder", options.DefaultFolderUID);
    }
    r.SetSource({format, path, path, same_format && docs.size() == 1});
    out.Documents.Add(r);
  }
}

}  // namespace sarkle
