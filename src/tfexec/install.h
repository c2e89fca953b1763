// Finding a Terraform executable of an exact version, and installing one from
// the release archive (https only, SHA-256 checked against the release's
// SHA256SUMS, the SHA256SUMS signature checked with gpgv whenever a keyring is
// configured and always for a base URL other than the public archive).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "tfexec/semver.h"

namespace core {
class Context;
}

namespace tfexec {

inline constexpr const char* kDefaultReleaseBaseURL = "https://releases.hashicorp.com/terraform";

struct InstallSettings {
  // Releases live at <BaseURL>/<version>/terraform_<version>_{linux_amd64.zip,SHA256SUMS,SHA256SUMS.sig}.
  std::string BaseURL = kDefaultReleaseBaseURL;
  // OpenPGP keyring (as gpgv reads it) that must have signed SHA256SUMS;
  // required for any BaseURL but the default.
  std::string Keyring;
  // Extra CA bundle trusted for the download (only for this download).
  std::string CAFile;
  // The gpgv program.
  std::string Gpgv = "gpgv";
  // Bounds of every download, so a stalled or hostile mirror cannot hold the
  // install lock: the archive's size (SHA256SUMS and its signature get
  // kMaxChecksumFileBytes), a transfer slower than LowSpeedBytes per second for
  // LowSpeedTime, and the whole transfer's time.
  std::uint64_t MaxArchiveBytes = 1ull << 30;
  long LowSpeedBytes = 1024;
  std::chrono::seconds LowSpeedTime{60};
  std::chrono::seconds DownloadTimeout{900};
};

inline constexpr std::uint64_t kMaxChecksumFileBytes = 1 << 20;

// Candidates are "terraform" in every PATH directory, then in each of
// extraDirs; each is asked for its version and the first exact match is
// returned. Fails (ErrNoSuitableBinary) when none matches.
core::Result<std::string> FindExact(const core::Context& ctx, const SemVer& version,
                                    const std::vector<std::string>& extraDirs);

// Installs exactly `version` into installDir (created when missing; an empty
// installDir means a new directory under the system's temporary directory)
// and returns the executable's path. Downloads go to a temporary directory
// beside installDir and the executable is renamed into place under a lock
// on installDir; a caller that finds the version already installed once it
// holds the lock uses it. Nothing is left in installDir on failure.
core::Result<std::string> Install(const core::Context& ctx, const SemVer& version,
                                  const std::string& installDir, const InstallSettings& settings);

}  // namespace tfexec
