// Delivery packages: a device's private key leaves the appliance only inside one package, a
// PKCS#12 file or (iPhone, iPad, Mac) an Apple profile that carries it, stored sealed behind
// a random link token.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "deviceca/ca.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "store/enrollments.h"

namespace dodive::deviceca {

// 32 random bytes, URL-safe Base64 without padding (43 characters).
Result<std::string> RandToken();

// The validity of a new package in hours: the setting `enrollment_ttl_hours` (72 when absent,
// not a number or not above 0; at most 720).
int EnrollHours(store::DB& db);
int EnrollHoursValue(std::string_view setting);

// The stored device's package for the identity: password, PKCS#12, the profile for Apple
// platforms (signed with the link base's host bundle when there is one; unsigned when the
// signature fails), a fresh token and expiry. Replaces every earlier package of the device.
// The result carries the raw token and the password in clear.
Result<store::DeviceEnrollment> BuildPackage(store::DB& db, const store::DeviceCert& device,
                                             const Identity& id, std::string_view link_base,
                                             bool via_rollout, std::string_view mail_lang);

}  // namespace dodive::deviceca
