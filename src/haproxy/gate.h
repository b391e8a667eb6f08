// The device-certificate gate: a host with device-certificate access gets a TLS router on its
// public address that hands each connection, still encrypted, to one of two HTTP frontends
// over internal unix sockets: the "plain" leg (ordinary TLS) or the "cert" leg (client
// certificate verified against the device CA, allowlist enforced by deny rules).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "haproxy/layout.h"
#include "store/proxy_hosts.h"

namespace dodive::haproxy {

// chroot, user and group of the operator's global section (each empty when not set).
struct BaseEnv {
  std::string Chroot;
  std::string User;
  std::string Group;
};
BaseEnv ParseBaseEnv(std::string_view text);
// No chroot, user "haproxy", group "haproxy" (the single-host preview).
BaseEnv DefaultBaseEnv();

// Where the internal sockets live: created in BindDir (seen from outside the chroot), reached
// through ConnectDir (seen from inside it).
struct SocketPlan {
  std::string BindDir;
  std::string ConnectDir;
  std::string User;
  std::string Group;
  static std::string SockName(std::string_view bind, std::string_view leg);
  std::string BindPath(std::string_view bind, std::string_view leg) const;
  std::string ConnectPath(std::string_view bind, std::string_view leg) const;
};

struct CertGate {
  int64_t HostID = 0;
  std::string Slug;
  std::vector<std::string> Hostnames;
  std::vector<std::string> CIDRs;
  std::string CertPath;  // the host's server certificate bundle
  std::string ACLPath;   // the host's serial allowlist file
  std::vector<std::string> Serials;
};

struct CertGateSet {
  std::map<int64_t, CertGate> Gates;
  std::vector<int64_t> Order;  // host ids in host order
  SocketPlan Plan;
  bool HasCRL = false;  // the cert leg references the device CRL

  bool Active() const { return !Gates.empty(); }
  const CertGate* Get(int64_t host_id) const;
  std::vector<const CertGate*> In(const std::vector<const store::ProxyHost*>& hosts) const;
  std::vector<std::string> GatePaths() const;
};

struct GateResolution {
  CertGateSet Set;
  std::vector<std::string> Warnings;  // German
};

// DeviceCertAccess, mode "http", TLS termination and at least one host name.
bool WantsDeviceCerts(const store::ProxyHost& h);
bool AnyDeviceCertAccess(const std::vector<store::ProxyHost>& hosts);

// Which hosts get a gate. Errors (missing chroot, socket path too long) stop the render.
Result<GateResolution> ResolveCertGates(const std::vector<store::ProxyHost>& hosts,
                                        const BaseEnv& env, const Layout& layout);

// The longest socket path HAProxy can create (sun_path minus room for its own suffix).
inline constexpr size_t kMaxSocketPath = 97;

}  // namespace dodive::haproxy
