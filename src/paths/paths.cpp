#include "paths/paths.h"

#include <memory>
#include <mutex>
#include <vector>

namespace dodive::paths {

Paths Paths::UnderRoot(const std::string& root) {
  Paths p;
  for (std::string* f :
       {&p.haproxy_dir, &p.haproxy_cfg, &p.haproxy_certs_dir, &p.acme_webroot_dir, &p.crt_list,
        &p.crt_list_devicecerts, &p.device_ca_pem, &p.device_ca_crl, &p.devicecerts_dir,
        &p.server_state_file, &p.acl_banned, &p.acl_geoblock, &p.acl_blocklist, &p.acl_crowdsec,
        &p.acl_whitelist, &p.haproxy_run_dir, &p.haproxy_socket, &p.haproxy_master_pid,
        &p.haproxy_debian_pid, &p.haproxy_dropin_pid, &p.haproxy_master_socket,
        &p.haproxy_log_primary, &p.haproxy_log_secondary, &p.haproxy_log_syslog, &p.resolv_conf,
        &p.ca_bundle, &p.data_dir,
        &p.db_path, &p.device_ca_dir, &p.certexport_dir, &p.certexport_grants,
        &p.certexport_authorized_keys, &p.certexport_log, &p.update_server_file,
        &p.update_token_file, &p.forced_command, &p.tool_netcfg, &p.tool_update,
        &p.tool_crowdsec, &p.release_key, &p.service_config, &p.dockerenv, &p.systemd_run_dir,
        &p.zoneinfo_dir, &p.etc_timezone, &p.etc_localtime,
        &p.network_ifaces_dir, &p.apt_update_stamp, &p.apt_lists_dir}) {
    *f = root + *f;
  }
  return p;
}

namespace {
std::mutex g_mu;
std::shared_ptr<const Paths> g_paths = std::make_shared<const Paths>();
// Replaced values stay alive, so a reference handed out earlier never dangles.
std::vector<std::shared_ptr<const Paths>> g_retired;
}  // namespace

const Paths& Get() {
  std::lock_guard l(g_mu);
  return *g_paths;  // replaced only at start-up or in tests, before concurrent use
}

void Set(const Paths& p) {
  std::lock_guard l(g_mu);
  g_retired.push_back(g_paths);
  g_paths = std::make_shared<const Paths>(p);
}

}  // namespace dodive::paths
