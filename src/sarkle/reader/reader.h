// Reads resource files: ".yaml", ".yml" and ".json" documents, or a bare map
// that a handler of the registry recognises; directories are walked.
#pragma once

#include <string>

#include "sarkle/registry.h"

namespace sarkle {

class FileParser : public Parser {
 public:
  // Files are marked rewritable only when they are in output_format ("json",
  // or YAML for any other value) and hold one document.
  FileParser(Registry registry, std::string output_format)
      : registry_(std::move(registry)), output_format_(std::move(output_format)) {}

  // A file in another format gives UnrecognisedFormatError; inside a walked
  // directory such a file is a Warning. A file that does not read or decode
  // gives an error naming it; the other files are still read.
  ParseResult Parse(const std::string& path, const ParserOptions& options) override;

 private:
  void ParseFile(const std::string& path, const ParserOptions& options, ParseResult& out) const;

  Registry registry_;
  std::string output_format_;
};

}  // namespace sarkle
