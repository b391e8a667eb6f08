/*
 * Fills a Layout by copying the process-wide paths, and sends existence checks through one
 * function pointer that the whole process shares.
 */
#include "haproxy/layout.h"

#include <sys/stat.h>

#include <atomic>

namespace dodive::haproxy {

Layout Layout::FromPaths(const paths::Paths& p) {
  Layout l;
  l.certs_dir = p.haproxy_certs_dir;
  l.crt_list = p.crt_list;
  l.crt_list_devicecerts = p.crt_list_devicecerts;
  l.acl_banned = p.acl_banned;
  l.acl_geoblock = p.acl_geoblock;
  l.acl_blocklist = p.acl_blocklist;
  l.acl_crowdsec = p.acl_crowdsec;
  l.acl_whitelist = p.acl_whitelist;
  l.device_ca_pem = p.device_ca_pem;
  l.device_ca_crl = p.device_ca_crl;
  l.devicecerts_dir = p.devicecerts_dir;
  l.server_state_file = p.server_state_file;
  l.socket_dir = p.haproxy_run_dir;
  l.resolv_conf = p.resolv_conf;
  l.ca_bundle = p.ca_bundle;
  return l;
}

// Joined without a check: host 7 with an empty devicecerts_dir gives "/7.serials", at the file
// system root.
std::string Layout::DeviceCertACLPath(int64_t host_id) const {
  return devicecerts_dir + "/" + std::to_string(host_id) + ".serials";
}

Layout CurrentLayout() {
  return Layout::FromPaths(paths::Get());
}

namespace {

// stat follows symbolic links, so a dangling link counts as missing; a directory counts as
// existing.
bool StatExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Atomic, so a swap may overlap checks on other threads; never null, because FileExists calls it
// untested.
std::atomic<FileExistsFn> g_exists{&StatExists};

}  // namespace

bool FileExists(const std::string& path) {
  return g_exists.load()(path);
}

void SetFileExists(FileExistsFn fn) {
  g_exists.store(fn ? fn : &StatExists);
}

}  // namespace dodive::haproxy
