// Device certificate records: the client certificates the device CA issued, the mirror of
// their host lists that HAProxy's device gate reads, the per-host serial allowlists and the
// revocation set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct ProxyHost;  // store/proxy_hosts.h

// The mail path used when a device or profile names none.
inline constexpr std::string_view kDefaultEWSPath = "/EWS/Exchange.asmx";

struct DeviceCert {
  int64_t ID = 0;
  std::string Label;
  std::string Platform;     // "ios", "macos", "android", "windows", "other"
  std::string Serial;       // upper-case hex of the minimal big-endian serial
  std::string Fingerprint;  // "sha256:" + 64 lower-case hex digits of the DER's SHA-256
  std::string CertPEM;      // never serialised
  clock::TimePoint NotAfter{};
  std::optional<clock::TimePoint> RevokedAt;
  std::optional<clock::TimePoint> PausedAt;
  clock::TimePoint CreatedAt{};
  std::optional<clock::TimePoint> LastSeen;
  std::string LastSrcIP;
  std::string LastHost;
  std::string EASHost;
  std::string EASEmail;
  std::string EASUser;
  std::string EASDomain;
  std::string EASUPN;
  std::string EWSPath;
  int64_t MailProfileID = 0;  // 0 = account fields typed in by hand
  std::optional<clock::TimePoint> ProvisionedAt;
  int64_t PersonID = 0;          // 0 = none
  std::vector<int64_t> HostIDs;  // own hosts, ascending; never a column

  bool Revoked() const { return RevokedAt.has_value(); }
  bool Paused() const { return PausedAt.has_value(); }
};

// JSON form for the device pages and endpoints (the certificate PEM is never serialised).
void to_json(nlohmann::json& j, const DeviceCert& d);

// Serial and fingerprint of a PEM certificate in the forms the records store.
struct CertIdentity {
  std::string Serial;
  std::string Fingerprint;
};
Result<CertIdentity> DeviceCertIdentity(std::string_view cert_pem);

Status CreateDeviceCert(DB& db, DeviceCert& d);
Status UpdateDeviceCert(DB& db, const DeviceCert& d);
Result<std::vector<DeviceCert>> ListDeviceCerts(DB& db);
// The devices of ListDeviceCerts one at a time, in the same order but without their host
// lists; fn returns false to stop. The read stays open during the calls: fn must not use the
// store.
Status ForEachDeviceCert(DB& db, const std::function<bool(const DeviceCert&)>& fn);
Result<std::optional<DeviceCert>> GetDeviceCert(DB& db, int64_t id);
Result<std::vector<DeviceCert>> ListPersonDevices(DB& db, int64_t person_id);
// Revokes the device; one revoked before stays revoked and counts as done.
Status RevokeDeviceCert(DB& db, int64_t id);
// The revocation of a re-issue: only a device that is still live is revoked. One revoked in
// the meantime (a second re-issue of the same device, a stale page) is refused with
// kErrDeviceRevoked, a missing one with kErrNotFound. Inside the re-issue's unit, so the check
// and the new device are one step.
Status RevokeLiveDeviceCert(DB& db, int64_t id);
inline constexpr const char* kErrDeviceRevoked = "device_revoked";
Status PauseDeviceCert(DB& db, int64_t id);
Status ResumeDeviceCert(DB& db, int64_t id);
Status DeleteDeviceCert(DB& db, int64_t id);
Status RecordDeviceCertSeen(DB& db, std::string_view serial, std::string_view src_ip,
                            std::string_view host, clock::TimePoint at);

// Rebuilds device_cert_hosts from device_hosts in one transaction.
Status RebuildDeviceCertHosts(DB& db);
// Fills every passed host's DeviceCertSerials with the serials of its assigned devices that
// are neither revoked, paused nor expired; returns the revocation set.
Result<std::vector<DeviceCert>> LoadDeviceCertSerials(DB& db, std::vector<ProxyHost>& hosts);
// Revoked devices whose certificate has not yet expired, by id.
Result<std::vector<DeviceCert>> ListRevokedDeviceCerts(DB& db);
Status FillDeviceHosts(DB& db, std::vector<DeviceCert>& devices);

// The mirror set along one axis, each in one transaction: the device's (host's) mirror rows
// are replaced by one row for every id above 0, repeated ids once; an id without its row fails
// the whole replacement. What they write lasts until the next rebuild.
Status SetDeviceCertHosts(DB& db, int64_t device_id, const std::vector<int64_t>& host_ids);
Status SetHostDeviceCerts(DB& db, int64_t host_id, const std::vector<int64_t>& device_ids);
Result<std::vector<int64_t>> ListDeviceCertHostIDs(DB& db, int64_t device_id);  // ascending
Result<std::vector<int64_t>> ListHostDeviceCertIDs(DB& db, int64_t host_id);    // ascending

}  // namespace dodive::store
