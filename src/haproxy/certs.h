// Where a host's TLS certificate bundle is found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/proxy_hosts.h"

namespace dodive::haproxy {

struct CertLookup {
  std::string path;
  bool found = false;
  std::vector<std::string> warnings;  // English, each beginning with: host "<name>"
};

// The bundle in `cert_dir` that a stored certificate path stands for: its last path element,
// with ".pem" appended unless present. `second` tells whether that file exists.
std::pair<std::string, bool> NormalizeCertPath(const std::string& cert_dir,
                                               const std::string& stored);

// The bundle of a host name in `cert_dir`: the lower-cased name's file, else "<name>.pem" as
// written, else a file whose name differs only in ASCII case (one stored before names were
// lower-cased).
std::optional<std::string> FindBundleFile(const std::string& cert_dir, std::string_view name);

// The stored certificate path first, then each valid host name's bundle (`FindBundleFile`) in
// order.
CertLookup ResolveHostCertWithWarnings(const std::string& cert_dir, const store::ProxyHost& h);

}  // namespace dodive::haproxy
