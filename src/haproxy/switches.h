// The five process-wide enforcement switches that the frontends read while rendering. Start-up
// sets them from the stored settings; the threat-defence and device-certificate pages change
// them and then deploy, so a change takes effect at the next render.
#pragma once

namespace dodive::haproxy {

// ban (default on): HTTP frontends deny sources in the banned ACL file.
void SetBanEnforce(bool on);
bool BanEnforceEnabled();
// geo-block (default off)
void SetGeoBlockEnforce(bool on);
bool GeoBlockEnforced();
// blocklist (default off)
void SetBlocklistEnforce(bool on);
bool BlocklistEnforced();
// CrowdSec (default off)
void SetCrowdSecEnforce(bool on);
bool CrowdSecEnforceEnabled();
// device-certificate CA names (default on): off adds "no-ca-names" to the certificate leg.
void SetDeviceCertCANames(bool on);
bool DeviceCertCANames();

}  // namespace dodive::haproxy
