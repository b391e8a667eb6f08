// The device certificate authority as the HAProxy deploy needs it: load (or, on first use,
// create) the CA in its directory, hand out its certificate as stored, and issue revocation
// lists. Device issuance and enrollment build on the same CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace dodive::deviceca {

// One revoked certificate: its serial as hexadecimal text, and when it was revoked (a zero
// time point means now).
struct Revocation {
  std::string Serial;
  clock::TimePoint At{};
};

class CA {
 public:
  CA(CA&&) noexcept;
  CA& operator=(CA&&) noexcept;
  ~CA();

  // The CA certificate in PEM form exactly as stored in "ca.pem".
  const std::string& CertPEM() const { return cert_pem_; }
  // A PEM revocation list ("X509 CRL") of the given entries, signed by the CA: number = the
  // current Unix time, this update = now minus one minute, next update = the end of the CA
  // certificate's validity.
  Result<std::string> CRL(const std::vector<Revocation>& revoked) const;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  CA() = default;
  friend Result<CA> Load(const std::string& dir);
  std::string cert_pem_;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// The CA directory: ZERV_DEVICE_CA_DIR (trimmed) when set, else the host's default location.
std::string DefaultDir();

// Reads "ca.pem" and "ca.key" from dir (empty: DefaultDir()); creates nothing.
Result<CA> Load(const std::string& dir);
// Load, or, when the certificate or the key is missing, create the CA first (under one
// process-wide lock): directory 0700, ECDSA P-256 key, self-signed certificate "DODI-VE Device
// CA" valid for 3650 days, "ca.key" (0600) then "ca.pem" (0644), each written atomically.
Result<CA> Ensure(const std::string& dir);

}  // namespace dodive::deviceca
