// Every fixed host location the system touches, in one struct. Production uses the defaults
// (the real /etc/haproxy, /var/lib/dodi-ve ...); tests rebase all of them under a temporary
// root with Paths::UnderRoot, so no test ever touches the machine's own files.
#pragma once

#include <string>

namespace dodive::paths {

struct Paths {
  // HAProxy side
  std::string haproxy_dir = "/etc/haproxy";
  std::string haproxy_cfg = "/etc/haproxy/haproxy.cfg";
  std::string haproxy_certs_dir = "/etc/haproxy/certs";
  std::string acme_webroot_dir = "/etc/haproxy/certs/.acme";
  std::string crt_list = "/etc/haproxy/crt-list.txt";
  std::string crt_list_devicecerts = "/etc/haproxy/crt-list-devicecerts.txt";
  std::string device_ca_pem = "/etc/haproxy/device-ca.pem";
  std::string device_ca_crl = "/etc/haproxy/device-ca.crl";
  std::string devicecerts_dir = "/etc/haproxy/devicecerts";
  std::string server_state_file = "/etc/haproxy/zerv-server-state";
  std::string acl_banned = "/etc/haproxy/zerv-banned.acl";
  std::string acl_geoblock = "/etc/haproxy/zerv-geoblock.acl";
  std::string acl_blocklist = "/etc/haproxy/zerv-blocklist.acl";
  std::string acl_crowdsec = "/etc/haproxy/zerv-crowdsec.acl";
  std::string acl_whitelist = "/etc/haproxy/zerv-whitelist.acl";
  std::string haproxy_run_dir = "/run/haproxy";
  std::string haproxy_socket = "/run/haproxy/admin.sock";
  std::string haproxy_master_pid = "/run/haproxy/master.pid";
  // The pid file of Debian's packaged start (its unit and init script), looked at when the
  // master pid file is missing and the master CLI does not answer.
  std::string haproxy_debian_pid = "/run/haproxy.pid";
  // The pid file of Debian's unit under the drop-in that runs HAProxy as the user haproxy (in
  // haproxy's own /run/haproxy, where that user may create it).
  std::string haproxy_dropin_pid = "/run/haproxy/haproxy.pid";
  // The master CLI (haproxy -S, as Debian's unit starts it): tells a refused reload at once.
  std::string haproxy_master_socket = "/run/haproxy-master.sock";
  // Log files that syslog writes for HAProxy, the first that exists is followed.
  std::string haproxy_log_primary = "/var/log/haproxy.log";
  std::string haproxy_log_secondary = "/var/log/haproxy/haproxy.log";
  std::string haproxy_log_syslog = "/var/log/syslog";
  // System files the generated configuration reads: the name servers of the resolvers
  // section and the CA bundle for verified TLS towards backend servers.
  std::string resolv_conf = "/etc/resolv.conf";
  std::string ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

  // The application's own data
  std::string data_dir = "/var/lib/dodi-ve";
  std::string db_path = "/var/lib/dodi-ve/zerv.db";
  std::string device_ca_dir = "/var/lib/dodi-ve/device-ca";
  std::string certexport_dir = "/var/lib/dodi-ve/certexport";
  std::string certexport_grants = "/var/lib/dodi-ve/certexport/grants.json";
  std::string certexport_authorized_keys = "/var/lib/dodi-ve/certexport/authorized_keys";
  std::string certexport_log = "/var/log/dodi-ve/cert-export.log";
  std::string update_server_file = "/var/lib/dodi-ve/update-server";
  std::string update_token_file = "/var/lib/dodi-ve/update-token";
  std::string forced_command = "/usr/local/bin/dodi-ve";

  // Privileged tools and container marker
  std::string tool_netcfg = "/usr/local/sbin/dodi-ve-netcfg";
  std::string tool_update = "/usr/local/sbin/dodi-ve-update";
  std::string tool_crowdsec = "/usr/local/sbin/dodi-ve-crowdsec";
  // The public key the update tool verifies releases against (root's, read by the page).
  std::string release_key = "/etc/dodi-ve/release-key.pem";
  // The update tool's root-owned configuration: the user the service runs as (read by root's
  // offline backup and restore, which then act as that user).
  std::string service_config = "/etc/dodi-ve/service.json";
  std::string dockerenv = "/.dockerenv";
  // Present only while systemd runs as the init system (sd_booted's test).
  std::string systemd_run_dir = "/run/systemd/system";

  // Host configuration that the system pages read
  std::string zoneinfo_dir = "/usr/share/zoneinfo";
  // The host's time zone where timedatectl cannot tell (no systemd): Debian's name file, and
  // the link into the zone database.
  std::string etc_timezone = "/etc/timezone";
  std::string etc_localtime = "/etc/localtime";
  std::string network_ifaces_dir = "/etc/network/interfaces.d";
  std::string apt_update_stamp = "/var/lib/apt/periodic/update-success-stamp";
  std::string apt_lists_dir = "/var/lib/apt/lists";

  // Every location above with `root` put in front ("/tmp/x" + "/etc/haproxy/...").
  static Paths UnderRoot(const std::string& root);
};

// The process-wide paths (defaults unless replaced, by tests or by start-up flags).
const Paths& Get();
void Set(const Paths& p);

}  // namespace dodive::paths
