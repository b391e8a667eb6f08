// For benches that run a real HAProxy: the folders, the ACL files the generated configuration
// names, and a minimal base configuration with the stats socket, laid out under paths::Get().
#pragma once

#include <filesystem>
#include <string>

#include "haproxy/acl.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::bench {

inline void PrepareHAProxyLayout() {
  const auto& p = paths::Get();
  std::filesystem::create_directories(p.haproxy_certs_dir);
  std::filesystem::create_directories(p.haproxy_run_dir);
  (void)haproxy::EnsureBannedACL();
  (void)haproxy::EnsureGeoBlockACL();
  (void)haproxy::EnsureACLFiles();
  testutil::WriteFile(p.haproxy_cfg, "global\n    stats socket " + p.haproxy_socket +
                                         " mode 660 level admin\n\ndefaults\n    mode http\n"
                                         "    timeout connect 5s\n    timeout client 30s\n"
                                         "    timeout server 30s\n");
}

}  // namespace dodive::bench
