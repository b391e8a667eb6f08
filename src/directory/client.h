// The pinned directory client: every call dials the server through the outbound dial guard,
// secures the connection with LDAPS or StartTLS (TLS 1.2 or newer, no certificate authority
// consulted), compares the leaf certificate's SHA-256 with the stored pin before the password
// is sent, binds, works and closes. Peek reads the presented certificate without pin or bind.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "directory/config.h"

namespace dodive::directory {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline In(std::chrono::seconds d) {
  return std::chrono::steady_clock::now() + d;
}

// One directory user as the sync sees it.
struct Entry {
  std::string ExtID;  // objectGUID as lower-case hex
  std::string DisplayName;
  std::string Mail;
  std::string UPN;
  std::string SAMAccount;
  bool Disabled = false;
};

struct Group {
  std::string DN;
  std::string Name;
};

// The certificate a server presents (Peek).
struct PresentedCert {
  std::string Fingerprint;  // 64 lower-case hex characters
  std::string Subject;      // RFC 4514
  std::string Issuer;
  clock::TimePoint NotAfter{};
};

// Text and kind of the pin error; callers tell it apart with IsPinError.
inline constexpr const char* kPinErrorText = "das LDAPS-Zertifikat ist nicht mehr das hinterlegte";
inline constexpr const char* kPinErrorKind = "ldap_pin";
inline bool IsPinError(const Error& e) {
  return e.Is(kPinErrorKind);
}

Result<std::vector<Entry>> Search(const Config& c, Deadline deadline);
Result<std::vector<Group>> SearchGroups(const Config& c, Deadline deadline);
Result<PresentedCert> Peek(std::string_view host, int64_t port, bool starttls, Deadline deadline);

// Keeps 0-9 and a-f, lower-cases A-F, drops everything else.
std::string normaliseFingerprint(std::string_view text);
// "host:port", an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace dodive::directory
