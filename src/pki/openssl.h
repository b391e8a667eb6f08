// Small OpenSSL helpers shared by the code that makes and reads keys and certificates.
#pragma once

#include <openssl/bio.h>

#include <memory>
#include <string>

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

}  // namespace dodive::pki
