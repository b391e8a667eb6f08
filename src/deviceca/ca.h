// The device certificate authority: load (or, on first use, create) the CA in its directory,
// hand out its certificate as stored, issue one TLS client certificate per device, write the
// revocation list HAProxy checks, and draw the passwords of delivery packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

#include <openssl/types.h>

namespace dodive::deviceca {

// One revoked certificate: its serial as hexadecimal text, and when it was revoked (a zero
// time point means now).
struct Revocation {
  std::string Serial;
  clock::TimePoint At{};
};

// A freshly issued device certificate with its key. BundlePEM is CertPEM + KeyPEM + the CA
// certificate, the input of the PKCS#12 export.
struct Identity {
  std::string Serial;       // SerialHex form
  std::string Fingerprint;  // "sha256:" + lower-case hex
  std::string CertPEM;
  std::string KeyPEM;  // "EC PRIVATE KEY"
  std::string BundlePEM;
  clock::TimePoint NotAfter{};
};

class CA {
 public:
  CA(CA&&) noexcept = default;
  CA& operator=(CA&&) noexcept = default;
  ~CA() = default;

  // The CA certificate in PEM form exactly as stored in "ca.pem".
  const std::string& CertPEM() const { return cert_pem_; }
  // A PEM revocation list ("X509 CRL") of the given entries, signed by the CA: number = the
  // current Unix time, this update = now minus one minute, next update = the end of the CA
  // certificate's validity.
  Result<std::string> CRL(const std::vector<Revocation>& revoked) const;
  // The end of the CA certificate's validity.
  clock::TimePoint NotAfter() const;
  // The directory the CA was read from.
  const std::string& Dir() const { return dir_; }

  // Issues a device certificate (ECDSA P-256, TLS client authentication only) for the label
  // (trimmed; the common name keeps at most 64 characters). days 0 ends with the CA; days > 0
  // ends that many calendar days from now, never after the CA.
  Result<Identity> Issue(std::string_view label, int days) const;

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  struct CertFree {
    void operator()(X509* c) const;
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const;
  };
  CA() = default;
  friend Result<CA> Load(const std::string& dir);
  std::string dir_;
  std::string cert_pem_;
  std::unique_ptr<X509, CertFree> cert_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

// The CA directory: ZERV_DEVICE_CA_DIR (trimmed) when set, else the host's default location.
std::string DefaultDir();

// True when both "ca.pem" and "ca.key" exist in dir (empty: DefaultDir()).
bool Exists(const std::string& dir);

// Reads "ca.pem" and "ca.key" from dir (empty: DefaultDir()); creates nothing.
Result<CA> Load(const std::string& dir);
// Load, or, when the certificate or the key is missing, create the CA first (under one
// process-wide lock): directory 0700, ECDSA P-256 key, self-signed certificate "DODI-VE Device
// CA" valid for 3650 days, "ca.key" (0600) then "ca.pem" (0644), each written atomically. A
// lone remaining file is moved aside as "<name>.orphan-<UTC stamp>", never overwritten.
Result<CA> Ensure(const std::string& dir);

// Upper-case hex of the serial's big-endian bytes, two digits per byte.
std::string SerialHex(const ASN1_INTEGER* serial);
// A serial as the device records hold it: 1 to 40 hexadecimal digits (a serial has at most 20
// bytes), either case, nothing else.
bool IsSerialHex(std::string_view s);
// "sha256:" + lower-case hex SHA-256 of the certificate's DER bytes.
std::string Fingerprint(std::string_view der);
// A package password: `length` characters (below 1: 16) drawn uniformly from the 57 letters
// and digits that cannot be mistaken for one another.
Result<std::string> NewPassword(int length);
inline constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

}  // namespace dodive::deviceca
