// PKCS#12 export of a PEM bundle, built in process: the private key and certificates never
// touch the disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dodive::pki {

// The PKCS#12 file of a PEM bundle (private key and certificates in any order; the certificate
// that matches the key is the identity, every other one goes in as chain), protected by
// `password` as `openssl pkcs12 -export` writes it with PBE-SHA1-3DES: key and certificates
// encrypted with pbeWithSHA1And3-KeyTripleDES-CBC, SHA-1 MAC, 2048 iterations each.
Result<std::string> ExportPFX(std::string_view bundle_pem, std::string_view password);

}  // namespace dodive::pki
