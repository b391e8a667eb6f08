// Certificate bundles: one PEM file per certificate in the certificate directory, named after
// the certificate's first name plus ".pem", the certificate blocks first and the private key
// last, group haproxy and mode 0640. HAProxy serves them through its certificate lists.
//
// Every writer checks the bundle before it is written (CheckBundle: every block decodes, the
// key belongs to the first certificate, the chain links up) and writes it through a temporary
// file and a rename, so HAProxy never reads a half-written or unusable bundle and a failed
// write leaves the old one in place.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::pki {

class Manager {
 public:
  explicit Manager(std::string cert_dir) : cert_dir_(std::move(cert_dir)) {}

  const std::string& CertDir() const { return cert_dir_; }
  // The bundle path for a certificate name ("*." of a wildcard kept).
  std::string BundlePath(std::string_view name) const;

  // An issued chain (DER, leaf first) with its key in PKCS #8. The bundle goes to
  // `target` when given, else to the name's bundle path.
  Status WriteCert(std::string_view name, const std::vector<std::string>& chain_der, EVP_PKEY* key,
                   const std::string& target = {}) const;

  // A self-signed ECDSA P-256 certificate for all names (cleaned with DedupeNonEmpty), named
  // after the first one; returns the bundle path. `target` (a renewal) replaces that path when
  // given, and is refused when it holds a certificate that a CA issued.
  Result<std::string> CreateSelfSignedMulti(const std::vector<std::string>& names, int days,
                                            const std::string& target = {}) const;
  Result<std::string> CreateSelfSigned(const std::string& name, int days) const {
    return CreateSelfSignedMulti({name}, days);
  }

  // A PEM certificate (chain) and its key as uploaded; stored as they came, trimmed.
  Result<std::string> ImportCustom(const std::string& name, std::string_view cert_pem,
                                   std::string_view key_pem) const;

  // A PKCS #12 file, converted by the openssl tool (again with -legacy when the first run
  // fails); the certificate that belongs to the key goes first.
  Result<std::string> ImportP12(const std::string& name, std::string_view p12,
                                const std::string& password) const;

 private:
  Status EnsureDir() const;
  std::string cert_dir_;
};

// Names with surrounding blanks removed, empty ones and exact repeats dropped, the first
// occurrence keeping its place.
std::vector<std::string> DedupeNonEmpty(const std::vector<std::string>& names);

// End of validity of the first "CERTIFICATE" block that parses.
// Error "no certificate found in <path>" when there is none.
Result<clock::TimePoint> ParseExpiry(const std::string& path);

// Names of the first usable certificate: the common name, then the DNS names other than it,
// cleaned like DedupeNonEmpty.
Result<std::vector<std::string>> CertFileDomains(const std::string& path);

// Whether the first usable certificate of the bundle names itself as its issuer (a
// self-signed certificate) rather than a certificate authority.
Result<bool> SelfIssued(const std::string& path);

// Group haproxy (when it exists) and mode 0640; failures are ignored.
void SetCertReadable(const std::string& path);

// Checks a bundle text as HAProxy will load it: every PEM block decodes, every certificate
// block is an X.509 certificate, the first private key (PKCS #8, SEC 1 or PKCS #1, not
// encrypted) parses and belongs to the first certificate, and each further certificate issued
// the one before it (names and signature). German refusal texts.
Status CheckBundle(std::string_view text);
// CheckBundle of the bundle that a certificate text and a key text make together.
Status CheckCertKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace dodive::pki
