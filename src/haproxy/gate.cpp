#include "haproxy/gate.h"

#include <regex>

#include <fmt/format.h>

#include "haproxy/certs.h"
#include "haproxy/names.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<SocketPlan> PlanSockets(const BaseEnv& env, const Layout& layout) {
  SocketPlan p;
  p.User = env.User;
  p.Group = env.Group;
  if (env.Chroot.empty()) {
    p.BindDir = layout.socket_dir;
    p.ConnectDir = layout.socket_dir;
    return p;
  }
  if (!FileExists(env.Chroot)) {
    return Errf(
        "chroot {} aus der HAProxy-Basiskonfiguration existiert nicht — die internen Sockets "
        "könnten dort nicht angelegt werden",
        textfmt::Quote(env.Chroot));
  }
  p.BindDir = env.Chroot;
  p.ConnectDir = "/";
  return p;
}

Status BindPathCheck(const SocketPlan& plan) {
  for (const char* leg : {"plain", "cert"}) {
    if (plan.BindPath("0.0.0.0:65535", leg).size() > kMaxSocketPath) {
      return Errf(
          "interner Socket-Pfad unter {} wird zu lang (max {} Zeichen) — HAProxy könnte ihn nicht "
          "anlegen",
          textfmt::Quote(plan.BindDir), kMaxSocketPath);
    }
  }
  return Ok();
}

}  // namespace

BaseEnv DefaultBaseEnv() {
  return BaseEnv{"", "haproxy", "haproxy"};
}

BaseEnv ParseBaseEnv(std::string_view text) {
  static const std::regex chroot_re(R"(^\s+chroot\s+(\S+)\s*$)");
  static const std::regex user_re(R"(^\s+user\s+(\S+)\s*$)");
  static const std::regex group_re(R"(^\s+group\s+(\S+)\s*$)");
  BaseEnv env;
  bool in_global = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = textfmt::TrimSpace(line);
    // Comments are nothing to HAProxy, wherever they start: they neither open nor end a
    // section.
    if (t.empty() || t.front() == '#') continue;
    if (line.front() != ' ' && line.front() != '\t') {
      in_global = t == "global";
      continue;
    }
    if (!in_global) continue;
    std::smatch m;
    if (std::regex_match(line, m, chroot_re)) {
      env.Chroot = m[1];
    } else if (std::regex_match(line, m, user_re)) {
      env.User = m[1];
    } else if (std::regex_match(line, m, group_re)) {
      env.Group = m[1];
    }
  }
  return env;
}

std::string SocketPlan::SockName(std::string_view bind, std::string_view leg) {
  return fmt::format("zerv-tls-{}-{}.sock", Slug(bind), leg);
}

std::string SocketPlan::BindPath(std::string_view bind, std::string_view leg) const {
  return JoinPath(BindDir, SockName(bind, leg));
}

std::string SocketPlan::ConnectPath(std::string_view bind, std::string_view leg) const {
  return JoinPath(ConnectDir, SockName(bind, leg));
}

const CertGate* CertGateSet::Get(int64_t host_id) const {
  auto it = Gates.find(host_id);
  return it == Gates.end() ? nullptr : &it->second;
}

std::vector<const CertGate*> CertGateSet::In(
    const std::vector<const store::ProxyHost*>& hosts) const {
  std::vector<const CertGate*> out;
  for (const auto* h : hosts) {
    if (const CertGate* g = Get(h->ID)) out.push_back(g);
  }
  return out;
}

std::vector<std::string> CertGateSet::GatePaths() const {
  std::vector<std::string> out;
  for (int64_t id : Order) out.push_back(Gates.at(id).ACLPath);
  return out;
}

bool WantsDeviceCerts(const store::ProxyHost& h) {
  return h.DeviceCertAccess && h.Mode == "http" && h.TLSTermination && !h.Hostnames.empty();
}

bool AnyDeviceCertAccess(const std::vector<store::ProxyHost>& hosts) {
  for (const auto& h : hosts) {
    if (h.DeviceCertAccess) return true;
  }
  return false;
}

Result<GateResolution> ResolveCertGates(const std::vector<store::ProxyHost>& hosts,
                                        const BaseEnv& env, const Layout& layout) {
  GateResolution r;
  std::vector<const store::ProxyHost*> wanted;
  for (const auto& h : hosts) {
    if (h.DeviceCertAccess) wanted.push_back(&h);
  }
  if (wanted.empty()) return r;
  if (!FileExists(layout.device_ca_pem)) {
    r.Warnings.push_back(fmt::format(
        "Gerätezertifikate sind aktiv, aber die CA fehlt ({}) — die betroffenen Hosts sind von "
        "außen gesperrt, bis sie wieder da ist",
        layout.device_ca_pem));
    return r;
  }
  auto plan = PlanSockets(env, layout);
  if (!plan) return std::unexpected(plan.error());
  r.Set.Plan = *plan;
  r.Set.HasCRL = FileExists(layout.device_ca_crl);
  for (const auto* h : wanted) {
    std::string q = textfmt::Quote(h->Name);
    if (!WantsDeviceCerts(*h)) {
      r.Warnings.push_back(fmt::format(
          "Host {}: Gerätezertifikate verlangen HTTP-Modus, TLS-Terminierung und mindestens "
          "einen Hostnamen — Einstellung wird ignoriert",
          q));
      continue;
    }
    if (h->ID <= 0) {
      r.Warnings.push_back(fmt::format(
          "Host {}: interner Host ohne Datenbank-ID — Gerätezertifikate werden dort nicht "
          "unterstützt",
          q));
      continue;
    }
    auto cert = ResolveHostCertWithWarnings(layout.certs_dir, *h);
    if (!cert.found) {
      r.Warnings.push_back(fmt::format(
          "Host {}: Gerätezertifikate aktiv, aber kein Server-Zertifikat gefunden — der Host ist "
          "von außen gesperrt",
          q));
      continue;
    }
    CertGate g;
    g.HostID = h->ID;
    g.Slug = Slug(h->Name);
    g.Hostnames = h->Hostnames;
    g.CIDRs = h->AllowedCIDRs;
    g.CertPath = cert.path;
    g.ACLPath = layout.DeviceCertACLPath(h->ID);
    g.Serials = h->DeviceCertSerials;
    DODIVE_TRY(BindPathCheck(r.Set.Plan));
    r.Set.Gates[h->ID] = std::move(g);
    r.Set.Order.push_back(h->ID);
  }
  return r;
}

}  // namespace dodive::haproxy
