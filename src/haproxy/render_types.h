// The types every renderer of the managed configuration shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/proxy_hosts.h"

namespace dodive::haproxy {

// The static-asset cache: total size in MB, largest object in KB, default max age in seconds.
struct CacheConfig {
  int64_t MaxSizeMB = 0;
  int64_t MaxObjectKB = 0;
  int64_t MaxAge = 0;
  // Every value below 1 replaced by its default: 256 MB, 10240 KB, 86400 s.
  CacheConfig Resolve() const;
};

// Name servers of the resolvers section ("10.0.0.1:53", "[::1]:53"), empty unless the DNS
// resolvers setting is on.
struct ResolverConfig {
  std::vector<std::string> Nameservers;
  bool Active() const { return !Nameservers.empty(); }
};

// New connections per 60 s per source; 0 switches the guard off.
struct ConnGuardConfig {
  int64_t Limit = 0;
  bool Active() const { return Limit > 0; }
};

struct RenderOptions {
  CacheConfig Cache;
  ResolverConfig Resolvers;
  ConnGuardConfig ConnGuard;
  // gzip for the HTTP backends' compressible answers (the compression setting, on unless "off").
  bool Compression = false;
};

// The hosts that share one frontend: same listen address, port and mode.
struct FrontendGroup {
  std::string Bind;  // "<address>:<port>"
  std::string Mode;  // "http" or "tcp"
  std::vector<const store::ProxyHost*> Hosts;
};

}  // namespace dodive::haproxy
