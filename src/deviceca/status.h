// Small pure helpers about one device record, shared by the device lists, the persons pages,
// the usage monitor and the live monitor.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "clock/clock.h"
#include "store/device_certs.h"

namespace dodive::deviceca {

class CA;

// "revoked", "paused", "expired", "ok" (more than 30 days left) or "expiring", with the whole
// days left (hours to the end divided by 24, truncated toward zero: "expired" starts 24 hours
// after the end of validity).
std::pair<std::string, int> DeviceStatus(const store::DeviceCert& d);

// The end of validity lies strictly within 60 seconds of the CA's end (no CA: never).
bool IsUnlimited(clock::TimePoint not_after, const CA* ca);

// A serial over 16 characters as its first 8, "…" and its last 8.
std::string ShortSerial(std::string_view serial);

// iPhones, iPads and Macs get an Apple profile.
bool ProfilePlatform(std::string_view platform);

// The setting `macos_identity_pref`: on for "1", "on" or "true" (trimmed, as written).
bool MacIdentityPrefValue(std::string_view value);

}  // namespace dodive::deviceca
