// A release of the stand-in on the local archive, signed by a throw-away key.
#pragma once

#include <algorithm>

#include "fakes/release/release_kit.h"
#include "fakes/release/release_server.h"
#include "support.h"
#include "tfexec/install.h"

namespace tfexec_test {

class Archive {
 public:
  explicit Archive(const Scratch& dir)
      : server_(dir.str()), signer_(dir.str()), other_(dir / "other"), zip_(fakes::ZipExecutable(kStandin)) {}

  // Publishes `version`; `sums` replaces the zip's checksum, `badSignature`
  // signs with a key the keyring does not hold.
  void Publish(const std::string& version, std::string sum = {}, bool badSignature = false) {
    if (sum.empty()) sum = fakes::Sha256Hex(zip_);
    const std::string sums = fakes::Sha256Hex("other") + "  terraform_" + version + "_darwin_arm64.zip\n" + sum +
                             "  " + ZipName(version) + "\n";
    server_.Put(Path(version, SumsName(version)), sums);
    server_.Put(Path(version, SumsName(version) + ".sig"), (badSignature ? other_ : signer_).Sign(sums));
    server_.Put(Path(version, ZipName(version)), zip_);
  }

  tfexec::InstallSettings Settings() const {
    tfexec::InstallSettings s;
    s.BaseURL = server_.BaseURL();
    s.Keyring = signer_.Keyring();
    s.CAFile = server_.CAFile();
    return s;
  }

  static std::string ZipName(const std::string& v) { return "terraform_" + v + "_linux_amd64.zip"; }
  static std::string SumsName(const std::string& v) { return "terraform_" + v + "_SHA256SUMS"; }
  static std::string Path(const std::string& v, const std::string& file) { return "/terraform/" + v + "/" + file; }

  size_t Count(const std::string& path) const {
    auto r = server_.Requests();
    return static_cast<size_t>(std::count(r.begin(), r.end(), path));
  }

  fakes::ReleaseServer& Server() { return server_; }

 private:
  fakes::ReleaseServer server_;
  fakes::ThrowawaySigner signer_, other_;
  std::string zip_;
};

}  // namespace tfexec_test
