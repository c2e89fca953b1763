// TLS material of the server API client, from PEM texts or files.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "http/http.h"

namespace provider {

struct ProviderConfig;

// A path to TLS material; a temporary file made for literal text is removed
// when this goes out of scope.
class TLSFile {
 public:
  TLSFile() = default;
  TLSFile(std::string path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  TLSFile(TLSFile&& o) noexcept;
  TLSFile& operator=(TLSFile&& o) noexcept;
  TLSFile(const TLSFile&) = delete;
  TLSFile& operator=(const TLSFile&) = delete;
  ~TLSFile();

  bool empty() const { return path_.empty(); }
  const std::string& path() const { return path_; }
  bool temporary() const { return temporary_; }

 private:
  void Remove();
  std::string path_;
  bool temporary_ = false;
};

// An empty text gives no file; a text that names an existing file (or cannot
// be tested) is that path; any other text is written to a new 0600 file
// "orvane-provider-tls<random>" in the temporary directory.
core::Result<TLSFile> createTempFileIfLiteral(const std::string& text);

// TLS settings of the server API client as PEM texts (any temporary file is
// gone when this returns): the valid certificates of the CA file as trusted
// roots (set but empty when it held none), the client certificate chain and
// key (set together), and whether verification is skipped.
core::Result<transport::TLSConfig> parseTLSconfig(const ProviderConfig& cfg);

}  // namespace provider
