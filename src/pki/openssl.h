// Small OpenSSL helpers shared by the code that makes and reads keys and certificates.
#pragma once

#include <openssl/bio.h>

#include <memory>
#include <string>
#include <vector>

namespace dodive::pki {

// The oldest error in OpenSSL's queue as text ("unknown OpenSSL error" when empty); the queue
// is cleared.
std::string SSLError();

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Everything written to a memory BIO.
std::string BioText(BIO* b);

// The most characters X.509 allows in a common name; OpenSSL refuses a longer one.
inline constexpr size_t kMaxCommonName = 64;

// The common name of a certificate for `names`: the first of them that fits kMaxCommonName,
// or empty (the certificate then has none) when no name does. Every name, the long ones
// included, belongs in the subject alternative names; a certificate without a common name
// marks that extension critical.
std::string CommonNameFor(const std::vector<std::string>& names);

}  // namespace dodive::pki
