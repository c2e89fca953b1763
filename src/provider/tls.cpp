/*
 * Turns the key, certificate and CA settings, each either PEM text or a path, into checked PEM
 * texts for the transport. createTempFileIfLiteral first gives every setting a path, writing
 * literal text to a temporary file, so that one reading route serves both forms. parseTLSconfig
 * then reads those paths, filters the CA certificates and has LoadKeyPair match the certificate
 * with its key. The TLSFile objects own the temporary files and delete them when parseTLSconfig
 * returns, on success or error.
 */
#include "provider/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "provider/config.h"

namespace provider {
namespace {

// Lowers the first letter so the system text reads on after a prefix, as in "open x: no such file
// or directory". The unsigned char cast is needed because tolower is undefined for negative
// values.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Failf("open {}: {}", path, ErrnoText(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Failf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads straight from the string's buffer without copying it, so the string must outlive
// the BIO. Do not pass a temporary.
BioPtr MemBio(const std::string& s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free);
}

std::string ToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The pointer belongs to the BIO, so the bytes are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

// The PEM blocks of type CERTIFICATE that parse, re-encoded; others are skipped.
std::vector<std::string> Certificates(const std::string& pem) {
  std::vector<std::string> certs;
  BioPtr bio = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends at the end of the text and also at a block PEM_read_bio cannot read; blocks after such
    // a one are not looked at.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and data can still be freed
      // below.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        certs.push_back(ToPEM(cert));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks leaves an error in OpenSSL's per-thread queue, where a later TLS call
  // could take it for its own.
  ERR_clear_error();
  return certs;
}

// Writes to out only after all checks have passed, so a failure leaves it unchanged.
core::Status LoadKeyPair(const std::string& cert_file, const std::string& key_file, transport::TLSConfig& out) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem) return core::Fail(cert_pem.error());
  auto key_pem = ReadFile(key_file);
  if (!key_pem) return core::Fail(key_pem.error());

  std::vector<std::string> chain = Certificates(*cert_pem);
  if (chain.empty()) return core::Failf("tls: failed to find any PEM data in certificate input");
  // The first certificate in the file is taken as the leaf that the key must match; the others
  // follow in file order as its chain.
  BioPtr cert_bio = MemBio(chain.front());
  X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);

  BioPtr key_bio = MemBio(*key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) {
    if (key_pem->find("-----BEGIN") == std::string::npos) {
      return core::Failf("tls: failed to find any PEM data in key input");
    }
    return core::Failf("tls: failed to parse private key");
  }
  if (!leaf || X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return core::Failf("tls: private key does not match public key");
  }
  std::string joined;
  for (const auto& c : chain) joined += c;
  out.cert_pem = std::move(joined);
  out.key_pem = std::move(*key_pem);
  return core::Ok();
}

}  // namespace

// The source gives up ownership; otherwise both destructors would unlink the same file and the new
// owner's path would be gone early.
TLSFile::TLSFile(TLSFile&& o) noexcept : path_(std::move(o.path_)), temporary_(o.temporary_) {
  o.path_.clear();
  o.temporary_ = false;
}

TLSFile& TLSFile::operator=(TLSFile&& o) noexcept {
  // Without this test a self-move would delete the file it is meant to keep.
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    temporary_ = o.temporary_;
    o.path_.clear();
    o.temporary_ = false;
  }
  return *this;
}

TLSFile::~TLSFile() { Remove(); }

// Unlinks only files made here, never a path the user configured. Clearing the flag makes a second
// call do nothing.
void TLSFile::Remove() {
  if (temporary_ && !path_.empty()) ::unlink(path_.c_str());
  temporary_ = false;
}

core::Result<TLSFile> createTempFileIfLiteral(const std::string& text) {
  if (text.empty()) return TLSFile();
  struct stat st {};
  // PEM text used as a path normally fails as missing or too long, and those two errors mark it as
  // literal. Another error, such as denied access, keeps the text as a path, so the later read
  // reports the real cause.
  if (::stat(text.c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG)) {
    return TLSFile(text, false);
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "orvane-provider-tlsXXXXXX").string();
  // mkstemp replaces the X characters in place, so tmpl holds the real name from here on.
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return core::Failf("open {}: {}", tmpl, ErrnoText(errno));
  TLSFile file(tmpl, true);  // removed on every way out from here
  std::size_t written = 0;
  // A write may take only part of the text, so the loop resumes at the first unwritten byte.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Failf("write {}: {}", tmpl, ErrnoText(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return core::Failf("close {}: {}", tmpl, ErrnoText(errno));
  return file;
}

core::Result<transport::TLSConfig> parseTLSconfig(const ProviderConfig& cfg) {
  transport::TLSConfig tls;
  auto key_file = createTempFileIfLiteral(cfg.TLSKey.Get());
  if (!key_file) return core::Fail(key_file.error());
  auto cert_file = createTempFileIfLiteral(cfg.TLSCert.Get());
  if (!cert_file) return core::Fail(cert_file.error());
  auto ca_file = createTempFileIfLiteral(cfg.CACert.Get());
  if (!ca_file) return core::Fail(ca_file.error());

  if (!ca_file->empty()) {
    auto ca = ReadFile(ca_file->path());
    if (!ca) return core::Fail(ca.error());
    std::string pool;
    for (const auto& c : Certificates(*ca)) pool += c;
    tls.ca_pem = std::move(pool);
  }
  // A client identity needs both halves; with only one of them set, neither PEM field is filled.
  if (!key_file->empty() && !cert_file->empty()) {
    if (auto st = LoadKeyPair(cert_file->path(), key_file->path(), tls); !st) return core::Fail(st.error());
  }
  tls.insecure_skip_verify = cfg.InsecureSkipVerify.Get();
  return tls;
}

}  // namespace provider
