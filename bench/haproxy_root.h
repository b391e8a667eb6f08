// For benches that run the server beside a real HAProxy: a private network namespace, a
// temporary root with every host location under it, and HAProxy started on that root's layout.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "haproxy/haproxy_peer.h"
#include "netns.h"
#include "paths/paths.h"
#include "testutil/haproxy_layout.h"
#include "testutil/testutil.h"

namespace dodive::bench {

struct HAProxyRoot {
  testutil::TempDir tmp;
  const std::string root = tmp / "root";
  const paths::Paths p = paths::Paths::UnderRoot(root);
  testutil::HAProxyPeer peer{p, tmp.str()};

  ~HAProxyRoot() {
    peer.Stop();
    paths::Set(paths::Paths{});
  }
};

// Enters a private network namespace, sets the paths under a new temporary root and starts
// HAProxy there; null, with the reason on stderr, when any of it fails.
inline std::unique_ptr<HAProxyRoot> StartHAProxyRoot() {
  if (!EnterPrivateNetns()) {
    std::perror("network namespace");
    return nullptr;
  }
  auto env = std::make_unique<HAProxyRoot>();
  paths::Set(env->p);
  std::filesystem::create_directories(env->p.data_dir);
  (void)testutil::PrepareHAProxyLayout();
  if (!env->peer.Start()) {
    std::fprintf(stderr, "haproxy did not start\n%s\n", env->peer.Log().c_str());
    return nullptr;
  }
  return env;
}

}  // namespace dodive::bench
