// The ACL pattern files the frontends deny from (banned, geo-block, blocklist, CrowdSec) and the
// whitelist that exempts from them, plus the server-state file that carries server states
// across reloads. HAProxy reads these files at each start and reload, whoever makes it; the
// runtime commands of Manager (BanIP, AddACLEntry ...) change only the running worker's copy,
// so every runtime change is written to its file first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dodive::haproxy {

// Create the file empty when it is missing; an existing file is never touched.
Status EnsureBannedACL();
Status EnsureGeoBlockACL();
// The blocklist, CrowdSec and whitelist files (empty), then the server-state file ("1\n").
Status EnsureACLFiles();

// Rewrites one ACL file whole: entries trimmed, empty ones dropped, one per line, in the given
// order; mode 0640, group haproxy, atomically.
Status writeCIDRACL(const std::string& path, const std::vector<std::string>& entries);
Status WriteBlocklistCIDRs(const std::vector<std::string>& entries);
Status WriteCrowdSecCIDRs(const std::vector<std::string>& entries);
// Only the entries the allowlist form takes (pki::BanAllowlistRefusal); the others are left
// out and named in the log.
Status WriteWhitelistCIDRs(const std::vector<std::string>& entries);
Status WriteGeoBlockCIDRs(const std::vector<std::string>& entries);
// Rewrites the banned file with the active bans (the caller passes addresses only).
Status WriteBannedIPs(const std::vector<std::string>& ips);

}  // namespace dodive::haproxy
