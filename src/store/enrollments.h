// Enrollment packages: the one-shot delivery of a device's identity behind a public link.
// Tokens are looked up by their SHA-256 digest; the raw token of a root package is kept only
// sealed with the store's secret box (never without one), so that the administrator can show
// and mail the same link again. Payload and password are sealed too.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/sql.h"

namespace dodive::store {

struct DeviceEnrollment {
  // The link's raw token where the caller supplied it; on records read by device id the
  // opened sealed copy, empty for packages stored without one (see ReissueEnrollmentToken).
  std::string Token;
  int64_t DeviceCertID = 0;
  std::string Kind;      // "p12" or "mobileconfig"
  Blob Payload;          // opened; never serialised
  std::string Password;  // opened; never serialised
  clock::TimePoint ExpiresAt{};
  std::optional<clock::TimePoint> ClaimedAt;
  clock::TimePoint CreatedAt{};
  std::string
      ParentToken;  // empty for a root; for a child its root's token (digest when read back)
  bool ViaRollout = false;
  std::optional<clock::TimePoint> PwMailedAt;
  std::string MailLang;  // "de", "en" or "zh"
  std::string BoundTo;
  std::optional<clock::TimePoint> BoundAt;
  std::string BoundAgent;
  std::string BoundIP;
  // The stored SHA-256 (lower-case hex) of the token; never serialised.
  std::string TokenDigest;
};

// JSON form (payload, password, parent, rollout, mail and binding secret never serialised).
void to_json(nlohmann::json& j, const DeviceEnrollment& e);

// Replaces every package of the device by this one (one transaction). Token is raw.
Status CreateDeviceEnrollment(DB& db, DeviceEnrollment& e);
Result<std::optional<DeviceEnrollment>> ClaimDeviceEnrollment(DB& db, std::string_view token);
Result<std::optional<DeviceEnrollment>> PeekDeviceEnrollment(DB& db, std::string_view token);
Result<std::optional<DeviceEnrollment>> RefetchDeviceEnrollment(DB& db, std::string_view token);
Result<std::optional<DeviceEnrollment>> LatestDeviceEnrollment(DB& db, int64_t device_id,
                                                               bool also_expired);
Result<std::optional<DeviceEnrollment>> AdminReadDeviceEnrollment(DB& db, int64_t device_id);
Result<bool> RenewDeviceEnrollment(DB& db, std::string_view token, clock::TimePoint new_expiry);
// Gives an unclaimed, unbound package (found by its stored digest) a new raw token and expiry
// in one conditional update: for packages stored without a sealed token. False when the
// package was claimed or bound meanwhile.
Result<bool> ReissueEnrollmentToken(DB& db, std::string_view old_digest, std::string_view new_token,
                                    clock::TimePoint new_expiry);
Result<bool> BindDeviceEnrollment(DB& db, std::string_view token, std::string_view binding_secret,
                                  std::string_view user_agent, std::string_view client_ip);
Result<std::optional<DeviceEnrollment>> HandOffDeviceEnrollment(DB& db, std::string_view root_token,
                                                                std::string_view child_token,
                                                                clock::TimePoint child_expiry);
Result<int64_t> PurgeDeviceEnrollments(DB& db);
Result<bool> DeviceEnrollmentWasFetched(DB& db, int64_t device_id);

struct EnrollmentState {
  bool Fetched = false;
  bool Used = false;
};
Result<EnrollmentState> EnrollmentProgress(DB& db, std::string_view token);
Result<std::set<int64_t>> ListPendingEnrollmentCertIDs(DB& db);
Result<std::optional<DeviceEnrollment>> EnrollmentForPasswordMail(DB& db, std::string_view token);
Status MarkEnrollmentPasswordMailed(DB& db, std::string_view token);

}  // namespace dodive::store
