// What a real HAProxy beside the manager needs, for tests and benches, all under one
// paths::Paths: the certificate and run folders, the ACL files the generated configuration
// names, and a minimal base configuration with the admin stats socket. HAProxyPeer(paths, dir)
// then starts HAProxy on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "haproxy/acl.h"
#include "haproxy/manager.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// The base configuration a fresh appliance starts from: the admin stats socket at `socket` and
// HTTP defaults. The manager adds its generated block to it.
inline std::string MinimalHAProxyConfig(const std::string& socket) {
  return "global\n    stats socket " + socket +
         " mode 660 level admin\n\ndefaults\n    mode http\n    timeout connect 5s\n"
         "    timeout client 30s\n    timeout server 30s\n";
}

// Creates the certificate and run folders under `p` and writes the minimal configuration to its
// configuration path. For a layout the manager of this process does not use (a spawned binary).
inline void WriteHAProxyBase(const paths::Paths& p) {
  std::filesystem::create_directories(p.haproxy_certs_dir);
  std::filesystem::create_directories(p.haproxy_run_dir);
  WriteFile(p.haproxy_cfg, MinimalHAProxyConfig(p.haproxy_socket));
}

// The same under paths::Get(), with the ACL files written too; false when one of them could
// not be written.
inline bool PrepareHAProxyLayout() {
  const auto& p = paths::Get();
  std::filesystem::create_directories(p.haproxy_certs_dir);
  std::filesystem::create_directories(p.haproxy_run_dir);
  bool ok = bool(haproxy::EnsureBannedACL());
  ok = bool(haproxy::EnsureGeoBlockACL()) && ok;
  ok = bool(haproxy::EnsureACLFiles()) && ok;
  WriteFile(p.haproxy_cfg, MinimalHAProxyConfig(p.haproxy_socket));
  return ok;
}

// A manager on `p`'s configuration and stats socket whose reload waits suit a loaded test machine:
// a reload ends as soon as the new worker answers; the ceiling only bounds one that never comes,
// and a host pinned to two busy cores can take well over the production 30 s to load a worker.
inline std::unique_ptr<haproxy::Manager> NewTestManager(const paths::Paths& p) {
  using namespace std::chrono_literals;
  auto m = std::make_unique<haproxy::Manager>(p.haproxy_cfg, p.haproxy_socket);
  m->SetReloadTiming({90s, 2s, 2, 50ms});
  return m;
}

}  // namespace dodive::testutil
