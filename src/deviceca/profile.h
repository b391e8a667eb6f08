// Apple configuration profiles (".mobileconfig") that carry a device's PKCS#12 identity and,
// when the device has mail-account data, the Exchange account that uses it; and their CMS
// signature with the certificate bundle of the link's host name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dodive::deviceca {

// The mail-account fields of a device, as the profile uses them.
struct MailAccount {
  std::string Host;
  std::string Address;
  std::string User;
  std::string Domain;
  std::string UPN;
  std::string EWSPath;
  bool IdentityPref = false;  // macOS: present the certificate to the mail server

  // Host and address both non-blank.
  bool Complete() const;
  // UPN, else user (both trimmed), else the address as stored.
  std::string LoginName() const;
};

struct ProfileInput {
  int64_t DeviceID = 0;
  std::string Label;
  std::string Platform;  // "macos" gets the EWS account, anything else ActiveSync
  std::string PKCS12;    // the identity file
  std::string Password;  // its import password
  MailAccount Mail;
};

// The unsigned profile (an XML property list). Fails only when the random source fails.
Result<std::string> BuildMobileConfig(const ProfileInput& in);

// A DER PKCS#7 signedData of the profile (content attached, the bundle's certificates
// included), signed with the key and matching certificate of the PEM bundle at signer_path.
Result<std::string> SignMobileConfig(std::string_view profile, const std::string& signer_path);

// The certificate bundle that signs profiles delivered under this link base: the host part of
// the base (no port) + ".pem" in HAProxy's certificate folder; empty when the base has none.
std::string ProfileSignerFor(std::string_view link_base);
bool ProfileSignerAvailable(std::string_view link_base);

// Escapes the five XML specials, drops what XML 1.0 forbids (controls other than tab, line
// feed and carriage return; U+FFFE, U+FFFF) and replaces invalid UTF-8 by U+FFFD.
std::string XmlEsc(std::string_view s);

// Random (version 4) and name-based (version 5, fixed namespace) UUIDs, upper-case.
Result<std::string> NewProfileUUID();
std::string StableProfileUUID(std::string_view name);

}  // namespace dodive::deviceca
