#include "fakes/portal/fake_portal.h"

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <stdexcept>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fakes {
namespace {

struct Pem {
  std::string ca, cert, key;
};

std::string Text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

// A CA made for this server alone and a certificate for 127.0.0.1 it signed.
Pem MakeCertificates() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "fake portal test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = NewCert(key, "127.0.0.1", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  AddExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(leaf, ca_key, EVP_sha256());

  Pem pem;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, ca);
  pem.ca = Text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, leaf);
  pem.cert = Text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  pem.key = Text(b);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pem;
}

std::string OrgJSON(const FakePortal::Options& o) {
  nlohmann::json org = {
      {"id", o.org_id}, {"slug", o.org_slug}, {"name", o.org_slug}, {"url", "https://portal.test/orgs/" + o.org_slug},
      {"createdAt", "2024-01-02T03:04:05.000Z"}, {"createdBy", nullptr}, {"updatedAt", nullptr},
      {"updatedBy", nullptr}, {"avatar", nullptr}, {"checksPerMonth", 0}, {"wpPlan", "free"},
      {"qhInstanceLimit", 0}, {"hmInstanceLimit", 0}, {"hlInstanceLimit", 0}, {"userQuota", 0},
      {"supportPlan", "none"}, {"creditApproved", 0}, {"msaSignedAt", nullptr}, {"msaSignedBy", nullptr},
      {"enterprisePlugins", 0}, {"orvaneCloud", 1}, {"privacy", "private"}};
  return org.dump();
}

}  // namespace

struct FakePortal::Impl {
  Options options;
  Pem pem;
  std::filesystem::path dir;
  std::string ca_file;
  std::unique_ptr<FakeOrvane> server;
};

FakePortal::FakePortal() : FakePortal(Options{}) {}

FakePortal::FakePortal(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->pem = MakeCertificates();
  std::error_code ec;
  impl_->dir = std::filesystem::temp_directory_path() / ("fake-portal-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(impl_->dir, ec);
  impl_->ca_file = (impl_->dir / "ca.pem").string();
  {
    std::ofstream out(impl_->ca_file, std::ios::binary);
    out << impl_->pem.ca;
    if (!out) throw std::runtime_error("fake portal: cannot write " + impl_->ca_file);
  }
  FakeOrvane::Options fo;
  fo.token = impl_->options.token;
  fo.tls_cert_pem = impl_->pem.cert;
  fo.tls_key_pem = impl_->pem.key;
  impl_->server = std::make_unique<FakeOrvane>(std::move(fo));

  const Options& o = impl_->options;
  std::string empty_list = R"({"items":[],"orderBy":"name","direction":"asc","total":0,"pages":0,"pageSize":0,"page":0})";
  impl_->server->AddRoute({.method = "GET", .path = "/api/orgs/" + o.org_slug, .reply = Reply::JSON(200, OrgJSON(o))});
  impl_->server->AddRoute({.method = "GET", .path = "/api/instances", .reply = Reply::JSON(200, empty_list)});
  impl_->server->AddRoute(
      {.method = "GET", .path = "/api/orgs/" + o.org_slug + "/instances", .reply = Reply::JSON(200, empty_list)});
}

FakePortal::~FakePortal() {
  impl_->server.reset();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

std::string FakePortal::URL() const { return impl_->server->URL(); }
const std::string& FakePortal::CAPem() const { return impl_->pem.ca; }
const std::string& FakePortal::CAFile() const { return impl_->ca_file; }
const std::string& FakePortal::Token() const { return impl_->options.token; }
void FakePortal::Handle(Handler handler) { impl_->server->Handle(std::move(handler)); }
void FakePortal::AddRoute(Route route) { impl_->server->AddRoute(std::move(route)); }
std::vector<RecordedRequest> FakePortal::Requests() const { return impl_->server->Requests(); }
void FakePortal::ClearRequests() { impl_->server->ClearRequests(); }

}  // namespace fakes
