/*
 * Derives display facts from one device record: its state with the days left, a shortened serial
 * and a few yes/no answers, without storing or changing anything.
 */
#include "deviceca/status.h"

#include "deviceca/ca.h"
#include "textfmt/textfmt.h"

namespace dodive::deviceca {

std::pair<std::string, int> DeviceStatus(const store::DeviceCert& d) {
  auto hours = std::chrono::duration_cast<std::chrono::hours>(d.NotAfter - clock::Now()).count();
  int days = static_cast<int>(hours / 24);  // truncates toward zero
  // Revocation outranks a pause and both outrank expiry, so a revoked device whose time is up
  // still reads "revoked".
  if (d.RevokedAt) return {"revoked", days};
  if (d.PausedAt) return {"paused", days};
  if (days < 0) return {"expired", days};
  if (days > 30) return {"ok", days};
  return {"expiring", days};
}

bool IsUnlimited(clock::TimePoint not_after, const CA* ca) {
  if (!ca) return false;
  auto diff = not_after - ca->NotAfter();
  return diff < std::chrono::seconds(60) && diff > -std::chrono::seconds(60);
}

std::string ShortSerial(std::string_view serial) {
  // A serial of 17 characters is the shortest one cut, and it loses only its middle character.
  if (serial.size() <= 16) return std::string(serial);
  return std::string(serial.substr(0, 8)) + "…" + std::string(serial.substr(serial.size() - 8));
}

bool ProfilePlatform(std::string_view platform) {
  return platform == "ios" || platform == "macos";
}

bool MacIdentityPrefValue(std::string_view value) {
  auto v = textfmt::TrimSpace(value);
  return v == "1" || v == "on" || v == "true";
}

}  // namespace dodive::deviceca
