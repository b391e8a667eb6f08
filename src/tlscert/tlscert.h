// The web interface's own TLS certificate: checked once at start-up and, when missing,
// unusable or close to its end, replaced by a new self-signed certificate and key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::tlscert {

// Organisation written into every certificate generated here; together with a subject equal
// to the issuer it marks a certificate as one of ours.
inline constexpr const char* kOrganisation = "DODI-VE";

// Checks the certificate at cert_path and regenerates it when needed. A certificate that was
// not generated here is never replaced because it runs out: that only logs a warning. A file
// that cannot be parsed is kept beside the new one as "<path>.bak". An error means no
// usable certificate could be made; the caller stops the process.
Status EnsureTLSCert(const std::string& cert_path, const std::string& key_path);

// The end of validity of the certificate at cert_path when it is the operator's own (not one
// generated here): EnsureTLSCert keeps such a certificate even when it has run out, and the
// health report says so. Nothing for one of ours or a file without a readable certificate.
std::optional<clock::TimePoint> OperatorCertExpiry(const std::string& cert_path);

// Makes a new ECDSA P-256 key and a self-signed certificate for this machine and writes both,
// the key first, each through a temporary file and a rename.
Status GenerateSelfSignedCert(const std::string& cert_path, const std::string& key_path);

// Hooks for tests: the host name and interface addresses used for a new certificate.
struct HostInfo {
  std::string hostname;                // empty: "dodi-ve"
  std::vector<std::string> addresses;  // non-loopback interface addresses, in system order
};
HostInfo ReadHostInfo();

}  // namespace dodive::tlscert
