// Self-signed certificates for the launcher's mutual TLS.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace backend::tls {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A new P-256 key and a certificate for "localhost" valid for client and
// server authentication, signed by itself (it is its own CA).
core::Result<KeyPair> GenerateSelfSigned();

// Standard base64 without padding, and back.
std::string Base64RawEncode(std::string_view data);
core::Result<std::string> Base64RawDecode(std::string_view text);

// A DER certificate in PEM form.
core::Result<std::string> DERToPEM(std::string_view der);

}  // namespace backend::tls
