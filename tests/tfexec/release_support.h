// A release of a terraform executable on the local archive, signed by a throw-away key.
#pragma once

#include <algorithm>
#include <memory>

#include "fakes/release/release_kit.h"
#include "fakes/release/release_server.h"
#include "support.h"
#include "tfexec/install.h"

namespace tfexec_test {

// A few bytes to package in place of the stand-in itself: it answers
// "version -json" and hands every other command to the stand-in.
inline std::string SmallTerraform(const Scratch& dir) {
  return dir.Write("small-terraform/terraform",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = version ]; then\n"
                   "  echo '{\"terraform_version\":\"'\"${STANDIN_TF_VERSION:-1.8.5}\"'\",\"platform\":\"linux_amd64\"}'\n"
                   "  exit 0\n"
                   "fi\n"
                   "exec '" + kStandin + "' \"$@\"\n",
                   true);
}

class Archive {
 public:
  explicit Archive(const Scratch& dir)
      : server_(dir.str()), signer_(dir.str()), otherDir_(dir / "other"), zip_(fakes::ZipExecutable(SmallTerraform(dir))) {}

  // Packages `executable` (deflated, or stored) in the releases published from now on.
  void Package(const std::string& executable, bool deflate = true) { zip_ = fakes::ZipExecutable(executable, deflate); }

  // Publishes `version`; `sums` replaces the zip's checksum, `badSignature`
  // signs with a key the keyring does not hold.
  void Publish(const std::string& version, std::string sum = {}, bool badSignature = false) {
    if (sum.empty()) sum = fakes::Sha256Hex(zip_);
    const std::string sums = fakes::Sha256Hex("other") + "  terraform_" + version + "_darwin_arm64.zip\n" + sum +
                             "  " + ZipName(version) + "\n";
    server_.Put(Path(version, SumsName(version)), sums);
    if (badSignature && !other_) other_ = std::make_unique<fakes::ThrowawaySigner>(otherDir_);
    server_.Put(Path(version, SumsName(version) + ".sig"), (badSignature ? *other_ : signer_).Sign(sums));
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
  fakes::ThrowawaySigner signer_;
  std::string otherDir_;
  std::unique_ptr<fakes::ThrowawaySigner> other_;  // made for the first bad signature
  std::string zip_;
};

}  // namespace tfexec_test
