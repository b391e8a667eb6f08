// Shared fixture of the configuration tests: a temporary HAProxy side (certificates, device CA,
// ACL files) under a test root, hosts to render, and the real "haproxy -c" check.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "haproxy/gate.h"
#include "haproxy/layout.h"
#include "paths/paths.h"
#include "store/proxy_hosts.h"
#include "testutil/testutil.h"

namespace dodive::haproxy::testing {

// Runs a command (argv, no shell); returns exit code and combined output.
std::pair<int, std::string> Run(const std::vector<std::string>& argv);

// A self-signed server certificate for `cn` (key and certificate in one PEM bundle).
void MakeServerBundle(const std::string& path, const std::string& cn);

struct DeviceCA {
  std::string dir;     // working folder of the CA
  std::string ca_pem;  // CA certificate
  std::string ca_key;
  // A client certificate signed by the CA with the given serial (hex); returns the paths of
  // the certificate and key.
  std::pair<std::string, std::string> Issue(const std::string& serial_hex, const std::string& cn);
  // Revokes a certificate issued before and writes the CRL to `crl_path`.
  void Revoke(const std::string& cert_path);
  void WriteCRL(const std::string& crl_path);
};
DeviceCA MakeDeviceCA(const std::string& dir);

class HAProxySide {
 public:
  HAProxySide();
  const Layout& layout() const { return layout_; }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return tmp_ / rel; }
  // A bundle named "<name>.pem" in the certificate directory.
  void AddCert(const std::string& name);
  // The device CA copy (and optionally the CRL) in the HAProxy folder, serial files for ids.
  void AddDeviceCA(bool with_crl, const std::vector<int64_t>& host_ids);
  // Writes both certificate lists for the hosts as a deploy does.
  void WriteCrtLists(const std::vector<store::ProxyHost>& hosts, const CertGateSet& gates);

 private:
  testutil::TempDir tmp_;
  std::string root_;
  Layout layout_;
};

// "haproxy -c -V -f file": empty text when valid, else HAProxy's output.
std::string HAProxyCheck(const std::string& cfg_path);

// The base configuration Debian ships (/etc/haproxy/haproxy.cfg), read-only.
std::string DebianBaseConfig();

store::ProxyBackend Backend(const std::string& name, const std::string& addr, int64_t port);

}  // namespace dodive::haproxy::testing
