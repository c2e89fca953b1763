/*
 * Finds a terraform executable that reports exactly the wanted version, or downloads and installs
 * one. An install takes a lock for its directory, looks again for a finished result, and then
 * works in a scratch directory: checksum list, signature check when a keyring is set, archive,
 * digest comparison, extraction and a final rename. The order matters: the list is used only once
 * gpgv, if asked, has accepted it, and the archive is unpacked only once its digest matches the
 * list. Waits, transfers and child processes are all tied to the caller's context, and failures
 * travel back as core::Status or core::Result.
 */
#include "tfexec/install.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/limits.h"
#include "core/sync.h"
#include "tfexec/process.h"
#include "tfexec/terraform.h"

namespace fs = std::filesystem;

namespace tfexec {
namespace {

// Removes a directory and everything in it when it goes out of scope.
class TempDir {
 public:
  // Takes over a directory that has already been created; the constructor makes nothing itself.
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  // A copy would remove the same directory while the other owner may still be using it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing from a
    // destructor; what could not be removed stays behind unreported.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// mkdtemp creates the directory with mode 0700 and overwrites the six X characters in place, so
// tmpl must be a writable string and holds the real name afterwards. Removing the directory is up
// to the caller.
core::Result<fs::path> makeTempDir(const fs::path& parent, const std::string& prefix) {
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return core::Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
  return fs::path(tmpl);
}

// Makes `dir` (0700) and its missing parents; one that exists already stays as it is.
core::Status makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    // Missing parents get the default mode; only the last component is made 0700 by the mkdir
    // below.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return core::Failf("create {}: {}", dir.string(), ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved first, because the is_directory call may change errno before the message is built.
    const int err = errno;
    // An existing directory is accepted, but a plain file of that name still fails with the EEXIST
    // text.
    if (err != EEXIST || !fs::is_directory(dir, ec))
      return core::Failf("create {}: {}", dir.string(), std::strerror(err));
  }
  return core::Ok();
}

// Asks an executable for its Terraform version ("version -json", or the text of
// "version" for releases that print no JSON).
core::Result<SemVer> probeVersion(const core::Context& ctx, const std::string& path) {
  std::string out;
  // The spec points at out, so both runs below append to the same string; it has to be cleared
  // between them.
  detail::ProcessSpec spec{path, {"version", "-json"}, detail::ProcessEnvironment(), "", &out, nullptr};
  // A child that cannot run or exits with a failure ends the probe here; the text form is tried
  // only after a successful run without usable JSON.
  if (auto st = detail::RunProcess(ctx, spec); !st) return core::Fail(st.error());
  std::istringstream in(out);
  nlohmann::json doc;
  try {
    in >> doc;
    if (doc.is_object() && doc.contains("terraform_version") && doc["terraform_version"].is_string())
      return SemVer::Parse(doc["terraform_version"].get<std::string>());
  } catch (const nlohmann::json::exception&) {
  }
  out.clear();
  spec.args = {"version"};
  if (auto st = detail::RunProcess(ctx, spec); !st) return core::Fail(st.error());
  size_t at = out.find("Terraform v");
  if (at == std::string::npos) return core::Failf("{} reports no Terraform version", path);
  size_t begin = at + std::string_view("Terraform v").size();
  // For "Terraform v1.5.7\non linux_amd64" at is 0, begin is 11 and end is 16, which leaves
  // "1.5.7". Without any whitespace after the number, the rest of the output is taken.
  size_t end = out.find_first_of(" \t\r\n", begin);
  return SemVer::Parse(out.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

// Directories usually pass the X_OK test too, hence the check for a regular file. Symbolic links
// are followed, so a link to an executable counts.
bool isExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// One install at a time per directory within this process; waiting ends with ctx.
class DirLock {
 public:
  // Hands the same lock object to everyone who asks for the same path text, so callers must pass
  // one agreed spelling. The map holds only weak references: a lock lives as long as some install
  // keeps its shared_ptr.
  static std::shared_ptr<DirLock> For(const fs::path& dir) {
    static core::Mutex mu;
    static std::map<std::string, std::weak_ptr<DirLock>> locks;
    std::lock_guard l(mu);
    // Drops entries whose installs are over, so the map does not grow with every directory ever
    // used.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks[dir.string()];
    auto lock = slot.lock();
    if (!lock) slot = lock = std::make_shared<DirLock>();
    return lock;
  }
  core::Status Acquire(const core::Context& ctx) {
    std::unique_lock l(mu_);
    if (held_) {
      core::BlockTimer waiting;  // for the install that holds the directory
      // This wait returns the predicate's value, so false means that stop was requested while the
      // lock was still held. held_ then belongs to the other install, and the caller must not call
      // Release.
      if (!cv_.wait(l, ctx.StopToken(), [&] { return !held_; }))
        return core::Fail(ctx.Err().value_or(core::Error(core::kCanceled)));
    }
    held_ = true;
    return core::Ok();
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    // Every waiter wakes and tests held_ again under the mutex; one takes the lock and the others
    // go back to waiting.
    cv_.notify_all();
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

// State shared by the curl callbacks of one transfer. It only borrows the file and the context,
// and written never exceeds limit.
struct Download {
  std::FILE* file;
  const core::Context* ctx;
  std::uint64_t limit;
  std::uint64_t written = 0;
  bool too_large = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  // Subtracting cannot wrap, because written stays at or below limit. With limit 100 and 90
  // written, a piece of 10 is taken and one of 11 is refused.
  if (size * n > d->limit - d->written) {
    d->too_large = true;
    // Curl aborts a transfer when the callback reports fewer bytes than it was given; too_large
    // lets download() tell this case from a failed disk write.
    return 0;
  }
  d->written += size * n;
  // fwrite counts items while curl expects bytes, hence the multiplication.
  return std::fwrite(data, size, n, d->file) * size;
}

// A nonzero answer makes curl abort the transfer.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(user)->ctx->Done() ? 1 : 0;
}

// Runs the transfer, looking at the context between short waits, so a cancelled
// request ends its download at once even while the mirror sends nothing.
CURLcode perform(CURL* curl, const core::Context& ctx) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_FAILED_INIT;
  curl_multi_add_handle(multi, curl);
  // Stays in place if the multi interface itself fails or no completion message arrives, so such a
  // run is not taken for success.
  CURLcode rc = CURLE_FAILED_INIT;
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (!running) {
      int left = 0;
      // The multi interface gives the transfer's own result only through its message queue.
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      break;
    }
    if (ctx.Done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns on socket activity or after 50 ms, which bounds how long a cancellation goes
    // unnoticed on a silent connection.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The easy handle has to be detached before the multi handle is cleaned up; it remains the
  // caller's to free.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return rc;
}

core::Status download(const core::Context& ctx, const std::string& url, const fs::path& to,
                      const InstallSettings& settings, std::uint64_t limit) {
  std::FILE* f = std::fopen(to.c_str(), "wb");
  if (!f) return core::Failf("create {}: {}", to.string(), std::strerror(errno));
  // The callbacks hold a pointer to this local, so it must outlive perform().
  Download d{f, &ctx, limit};
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(f);
    return core::Failf("error downloading {}: cannot create a transfer", url);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, but one that leads to plain http is refused.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Turns HTTP statuses of 400 and above into errors, so an error page is not saved as the
  // requested file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Can refuse early when the server announces a size; writeBody counts the bytes that really
  // arrive.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.LowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.LowSpeedTime.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(settings.DownloadTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (!settings.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.CAFile.c_str());
  CURLcode rc = perform(curl, ctx);
  curl_easy_cleanup(curl);
  // fclose flushes buffered data, so the file may turn out incomplete only here, after a transfer
  // that went well.
  bool closed = std::fclose(f) == 0;
  // Tested before the curl result, since a cancelled transfer also ends with a curl error and the
  // context's error is the real reason.
  if (ctx.Done()) return core::Fail(*ctx.Err());
  if (d.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return core::Fail(core::SizeError(fmt::format("download {}", url), limit).Wrap("error downloading"));
  if (rc != CURLE_OK)
    return core::Failf("error downloading {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (!closed) return core::Failf("write {}: {}", to.string(), std::strerror(errno));
  return core::Ok();
}

// Gives the digest as lower-case hex, the same form expectedSum returns, so the two compare as
// plain strings.
core::Result<std::string> sha256File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The last read usually falls short and puts the stream in a failed state, but gcount still
  // tells how much arrived. A file of 70000 bytes is hashed as 65536 and then 4464.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(md.get(), buf, in.gcount());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two digits per byte keep leading zeros: 5 becomes "05".
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The checksum SHA256SUMS lists for a file name ("<hex>  <name>" lines).
core::Result<std::string> expectedSum(const fs::path& sums, const std::string& name) {
  // A list that cannot be opened yields no lines and ends in the "no checksum" error below.
  std::ifstream in(sums);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sum, file;
    if (!(fields >> sum >> file)) continue;
    // A leading '*' is how sha256sum marks binary mode; it is not part of the file name.
    if (!file.empty() && file.front() == '*') file.erase(0, 1);
    if (file == name) {
      std::transform(sum.begin(), sum.end(), sum.begin(), [](unsigned char c) { return std::tolower(c); });
      return sum;
    }
  }
  return core::Failf("no checksum for {} in {}", name, sums.filename().string());
}

// Writes only the regular entry named exactly "terraform", and to the path the caller chose, so
// names inside the archive never decide where data lands.
core::Status extractTerraform(const core::Context& ctx, const fs::path& zip, const fs::path& to) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
    return core::Failf("open archive {}: {}", zip.filename().string(), archive_error_string(a.get()));
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    if (!name || std::string_view(name) != "terraform" || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return core::Failf("create {}: {}", to.string(), std::strerror(errno));
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      if (ctx.Done()) return core::Fail(*ctx.Err());
      out.write(buf, n);
    }
    if (n < 0) return core::Failf("read archive {}: {}", zip.filename().string(), archive_error_string(a.get()));
    // Closed by hand so that a failure of the final flush still shows in the stream state tested
    // next.
    out.close();
    if (!out) return core::Failf("write {}: failed", to.string());
    fs::permissions(to, fs::perms(0755));
    return core::Ok();
  }
  // The loop ends both on a broken archive and at its regular end; only the latter means that the
  // entry is absent.
  if (r != ARCHIVE_EOF)
    return core::Failf("read archive {}: {}", zip.filename().string(), archive_error_string(a.get()));
  return core::Failf("archive {} holds no terraform executable", zip.filename().string());
}

// Supplies the platform part of the zip name, as in terraform_1.5.7_linux_arm64.zip. Any other
// machine name, or a failing uname, leaves amd64.
std::string platform() {
  struct utsname u;
  std::string arch = "amd64";
  if (::uname(&u) == 0) {
    std::string_view m = u.machine;
    if (m == "aarch64" || m == "arm64") arch = "arm64";
  }
  return "linux_" + arch;
}

// Lets paths be joined with "/" without doubling it, and makes a base URL with a trailing slash
// equal to the default one.
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

core::Result<std::string> FindExact(const core::Context& ctx, const SemVer& version,
                                    const std::vector<std::string>& extraDirs) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty PATH entry stands for the current directory: "/a::/b" gives "/a", "." and "/b".
      dirs.push_back(dir.empty() ? "." : dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  for (const auto& dir : dirs) {
    if (ctx.Done()) return core::Fail(*ctx.Err());
    fs::path candidate = fs::path(dir) / "terraform";
    if (!isExecutableFile(candidate)) continue;
    auto v = probeVersion(ctx, candidate.string());
    // A candidate whose probe fails is passed over like one of another version.
    if (v && *v == version) return candidate.string();
  }
  // A cancellation makes the last probe fail as well, which would otherwise be reported as no
  // suitable binary.
  if (ctx.Done()) return core::Fail(*ctx.Err());
  core::Error cause(fmt::format("no terraform executable of version {} in PATH or {}", version.String(),
                                fmt::join(extraDirs, ", ")));
  core::Error e(ErrNoSuitableBinary);
  e = e.WithMessage(fmt::format("{}: {}", ErrNoSuitableBinary.text, cause.message()));
  e.SetCause(cause);
  return core::Fail(std::move(e));
}

core::Result<std::string> Install(const core::Context& ctx, const SemVer& version, const std::string& installDirIn,
                                  const InstallSettings& settings) {
  const std::string base = trimSlash(settings.BaseURL.empty() ? kDefaultReleaseBaseURL : settings.BaseURL);
  // Both checks on the base URL come before any directory is created or locked.
  if (!base.starts_with("https://")) return core::Failf("release base URL {} is not an https URL", base);
  const bool verifySignature = !settings.Keyring.empty();
  if (!verifySignature && base != trimSlash(kDefaultReleaseBaseURL))
    return core::Failf("a keyring is required to verify Terraform releases from {}", base);

  fs::path installDir = installDirIn;
  std::error_code ec;
  if (installDir.empty()) {
    auto made = makeTempDir(fs::temp_directory_path(), "terraform-install");
    if (!made) return core::Fail(made.error());
    installDir = *made;
  } else if (auto st = makePrivateDir(installDir); !st) {
    return core::Fail(st.error());
  }
  // The lock map compares path text, so "/w/x/../tf" and "/w/tf" must become the same string here.
  installDir = fs::absolute(installDir).lexically_normal();
  const fs::path target = installDir / "terraform";

  auto lock = DirLock::For(installDir);
  if (auto st = lock->Acquire(ctx); !st) return core::Fail(st.error());
  // Declared after lock, so it is destroyed first and Release still finds the DirLock alive.
  struct Unlock {
    DirLock* l;
    ~Unlock() { l->Release(); }
  } unlock{lock.get()};

  // A holder that finished before us installed it already.
  if (isExecutableFile(target)) {
    auto v = probeVersion(ctx, target.string());
    if (v && *v == version) return target.string();
    if (ctx.Done()) return core::Fail(*ctx.Err());
  }

  fs::path parent = installDir.parent_path();
  // A sibling of installDir, such as /opt/.tf-installXXXXXX for /opt/tf, normally shares its
  // filesystem, which the final rename needs.
  auto tmpPath = makeTempDir(parent, "." + installDir.filename().string() + "-install");
  if (!tmpPath) return core::Fail(tmpPath.error());
  // Declared after unlock, so the scratch directory is gone before the next waiter gets the lock.
  TempDir tmp(*tmpPath);

  const std::string v = version.String();
  const std::string zipName = fmt::format("terraform_{}_{}.zip", v, platform());
  const std::string sumsName = fmt::format("terraform_{}_SHA256SUMS", v);
  const std::string dir = fmt::format("{}/{}", base, v);
  const fs::path sums = tmp.path() / sumsName, zip = tmp.path() / zipName;

  if (auto st = download(ctx, dir + "/" + sumsName, sums, settings, kMaxChecksumFileBytes); !st) return core::Fail(st.error());
  if (verifySignature) {
    const fs::path sig = tmp.path() / (sumsName + ".sig");
    if (auto st = download(ctx, dir + "/" + sumsName + ".sig", sig, settings, kMaxChecksumFileBytes); !st) return core::Fail(st.error());
    const fs::path home = tmp.path() / "gnupg";
    fs::create_directory(home, ec);
    fs::permissions(home, fs::perms::owner_all, ec);
    std::vector<std::string> env = detail::ProcessEnvironment();
    env.push_back("GNUPGHOME=" + home.string());
    std::string err;
    // gpgv looks for a bare keyring name in its home directory rather than the working directory,
    // so the path is made absolute.
    detail::ProcessSpec spec{settings.Gpgv.empty() ? "gpgv" : settings.Gpgv,
                             {"--keyring", fs::absolute(settings.Keyring).string(), sig.string(), sums.string()},
                             std::move(env), "", nullptr, &err};
    if (auto st = detail::RunProcess(ctx, spec); !st)
      return core::Fail(st.error().Wrapf("signature verification of {} failed", sumsName));
  }
  // Looking up the full zip name ties the digest to this version and platform.
  auto want = expectedSum(sums, zipName);
  if (!want) return core::Fail(want.error());
  if (auto st = download(ctx, dir + "/" + zipName, zip, settings, settings.MaxArchiveBytes); !st) return core::Fail(st.error());
  auto got = sha256File(zip);
  if (!got) return core::Fail(got.error());
  if (*got != *want) return core::Failf("checksum mismatch for {}: expected {}, got {}", zipName, *want, *got);

  // Extraction happens in the scratch directory, so a partly written executable is never visible
  // at target.
  const fs::path staged = tmp.path() / "terraform";
  if (auto st = extractTerraform(ctx, zip, staged); !st) return core::Fail(st.error());
  if (ctx.Done()) return core::Fail(*ctx.Err());
  // The rename replaces an existing executable of another version in a single step.
  fs::rename(staged, target, ec);
  if (ec) return core::Failf("install {}: {}", target.string(), ec.message());
  return target.string();
}

}  // namespace tfexec
