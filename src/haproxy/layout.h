// Where HAProxy finds everything the system writes beside its configuration. These are fixed
// locations, not settings: production takes them from paths::Get() (the /etc/haproxy ones),
// tests from a temporary root (paths::Paths::UnderRoot).
#pragma once

#include <cstdint>
#include <string>

#include "paths/paths.h"

namespace dodive::haproxy {

struct Layout {
  std::string certs_dir;             // TLS certificate bundles, one ".pem" per certificate
  std::string crt_list;              // certificate list of the ordinary TLS binds
  std::string crt_list_devicecerts;  // certificate list of the device-certificate legs
  std::string acl_banned;            // sources banned by the ban manager
  std::string acl_geoblock;          // networks of blocked countries
  std::string acl_blocklist;         // networks from public blocklists
  std::string acl_crowdsec;          // sources from CrowdSec decisions
  std::string acl_whitelist;         // sources exempt from every deny rule and the guard
  std::string device_ca_pem;         // device CA certificate
  std::string device_ca_crl;         // device CA revocation list
  std::string devicecerts_dir;       // per-host serial allowlists ("<id>.serials")
  std::string server_state_file;     // "show servers state" dump read after a reload
  std::string socket_dir;            // internal sockets of the TLS router legs (no chroot)
  std::string resolv_conf;           // name servers of the host system
  std::string ca_bundle;             // CA bundle for verified TLS towards servers

  static Layout FromPaths(const paths::Paths& p);

  // The serial allowlist file of one host: "<devicecerts_dir>/<id>.serials".
  std::string DeviceCertACLPath(int64_t host_id) const;
};

// The layout of the process-wide paths (paths::Get()).
Layout CurrentLayout();

// Every existence test of the rendering (certificate bundles, device CA and CRL, chroot
// directory) goes through this one check: a file-status query that succeeds. Tests replace
// it; passing nullptr restores the real check.
using FileExistsFn = bool (*)(const std::string& path);
bool FileExists(const std::string& path);
void SetFileExists(FileExistsFn fn);

}  // namespace dodive::haproxy
