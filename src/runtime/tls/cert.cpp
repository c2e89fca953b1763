/*
 * Builds a self-signed P-256 certificate in memory with OpenSSL and converts certificates and raw
 * bytes to text forms. GenerateSelfSigned fills an X509 object, adds extensions through AddExt,
 * signs it and returns the certificate as PEM and DER and the key as PEM. Memory BIOs collect the
 * PEM output and BioText copies it out. The base64 pair and DERToPEM keep no state between calls.
 */
#include "runtime/tls/cert.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace backend::tls {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns an int, while Deleter takes a function returning void.
void FreeBio(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;

// The data pointer belongs to the BIO, so the bytes are copied while it is still alive.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Issuer and subject are both cert because it signs itself. X509_add_ext stores a copy, so ext is
// freed here whether or not adding worked.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

core::Result<KeyPair> GenerateSelfSigned() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return core::Failf("generate TLS key");
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 DER bytes without a leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 30);
  X509_set_pubkey(cert.get(), key.get());
  // The name points into the certificate, so the entries change the subject in place; the issuer
  // is a copy and must be set after them.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvane plugin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost"))
    return core::Failf("build TLS certificate extensions");
  // The signature covers the fields set above, so any change to them must come before this call.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return core::Failf("sign TLS certificate");

  KeyPair out;
  Bio cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.cert_pem = BioText(cb.get());
  out.key_pem = BioText(kb.get());
  // The first call only measures the length; the second writes and advances p, which is why p is a
  // separate pointer.
  int n = i2d_X509(cert.get(), nullptr);
  out.cert_der.resize(static_cast<size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  i2d_X509(cert.get(), &p);
  return out;
}

// Three bytes become four characters; one or two left over become two or three. For example "M"
// (77) gives 77 << 16, whose top six-bit groups are 19 and 16: "TQ".
std::string Base64RawEncode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += tbl[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "TQ" gives 19 * 64 + 16 =
// 1232 in 12 bits; shifting off the spare 4 yields 77, "M". Padding and whitespace are rejected;
// empty text decodes to an empty string.
core::Result<std::string> Base64RawDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return core::Failf("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone last character leaves six bits, too few for a byte; the accepted endings leave 0, 2 or
  // 4.
  if (bits >= 6) return core::Failf("illegal base64 data");
  return out;
}

// d2i_X509 advances the pointer it is given, so it gets a local one.
core::Result<std::string> DERToPEM(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return core::Failf("parse certificate");
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert.get());
  return BioText(b.get());
}

}  // namespace backend::tls
