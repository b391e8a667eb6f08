// Frontends: the port-80 frontend, one frontend per listen group, and for a gated group the
// TLS router with its two legs.
#include <fmt/format.h>

#include "haproxy/names.h"
#include "haproxy/render_parts.h"
#include "haproxy/switches.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

std::string HostACL(const store::ProxyHost& h) {
  return fmt::format("    acl is_{} hdr(host),host_only,regsub(\\.+$,) -i {}\n", Slug(h.Name),
                     textfmt::Join(h.Hostnames, " "));
}

std::string ACMERouteCond(const std::vector<const store::ProxyHost*>& hosts) {
  std::string out;
  for (const auto* h : hosts) {
    if (h->SkipACMERoute && !h->Hostnames.empty()) out += " !is_" + Slug(h->Name);
  }
  return out;
}

// HAProxy 2.6 reads a Content-Length too large for 64 bits as 0 (a known flaw of its request
// parser), forwards the header unchanged and takes the body for a second request: a backend
// that reads the length otherwise then sees a request HAProxy never checked. Such heads are
// refused before any rule can route them; 20 digits are the first that can overflow.
constexpr std::string_view kDenyOverlongContentLength =
    "    http-request deny deny_status 400 if { req.fhdr(content-length) -m reg [0-9]{20} }\n";

// Every HTTP frontend removes the hop header from what the client sent; only the backend of
// the administration host sets it (with the installation's secret).
std::string HopHeaderStrip() {
  return fmt::format("    http-request del-header {}\n", kHopHeader);
}

bool HasCIDRs(const store::ProxyHost& h) {
  return !CleanCIDRs(h.AllowedCIDRs).empty();
}

// The rules of a host with device-certificate access in an HTTP frontend.
void WriteDeviceCertDenies(std::string& o, const store::ProxyHost& h, bool cert_leg,
                           const CertGateSet& gates, const std::vector<std::string>& host_acls) {
  std::string slug = Slug(h.Name);
  bool cidrs = HasCIDRs(h);
  if (!h.Hostnames.empty()) {
    if (cert_leg && gates.Get(h.ID)) {
      std::string cond = "is_" + slug + (cidrs ? " !is_src_" + slug : "");
      o += fmt::format("    http-request deny deny_status 403 if {} !{{ ssl_c_used }}\n", cond);
      o += fmt::format("    http-request deny deny_status 403 if {} !{{ ssl_c_verify 0 }}\n", cond);
      o += fmt::format("    http-request deny deny_status 403 if {} !devcert_{}\n", cond, slug);
    } else if (!cert_leg && cidrs) {
      o += fmt::format("    http-request deny deny_status 403 if is_{} !is_src_{}\n", slug, slug);
    } else {
      o += fmt::format("    http-request deny deny_status 403 if is_{}\n", slug);
    }
    return;
  }
  o += "    http-request deny deny_status 403";
  if (!host_acls.empty()) {
    o += " if";
    for (const auto& a : host_acls) o += " !" + a;
  }
  o += '\n';
}

std::string LegBindLine(std::string_view bind, std::string_view leg, const CertGateSet& gates,
                        const Layout& layout) {
  const SocketPlan& p = gates.Plan;
  std::string o = fmt::format("    bind unix@{} accept-proxy", p.BindPath(bind, leg));
  if (!p.User.empty()) o += " user " + p.User;
  if (!p.Group.empty()) o += " group " + p.Group;
  o += " mode 600";
  if (leg == "cert") {
    o += " ssl crt-list " + layout.crt_list_devicecerts;
    o += " verify optional ca-file " + layout.device_ca_pem;
    if (gates.HasCRL) o += " crl-file " + layout.device_ca_crl;
    o += " crt-ignore-err all ca-ignore-err all";
    if (!DeviceCertCANames()) o += " no-ca-names";
  } else {
    o += " ssl crt-list " + layout.crt_list;
  }
  o += " alpn h2,http/1.1\n";
  return o;
}

}  // namespace

std::vector<std::string> CleanCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<std::string> out;
  const char* ws = " \t\r\n\v\f";
  for (const auto& c : cidrs) {
    size_t b = c.find_first_not_of(ws);
    if (b == std::string::npos) continue;
    size_t e = c.find_last_not_of(ws);
    out.push_back(c.substr(b, e - b + 1));
  }
  return out;
}

// The named ACLs of the block layers and the allowlist, in a fixed order.
static std::vector<std::pair<std::string_view, const std::string*>> LayerACLs(
    const Layout& layout) {
  return {{kBannedACL, &layout.acl_banned},
          {kGeoBlockACL, &layout.acl_geoblock},
          {kBlocklistACL, &layout.acl_blocklist},
          {kCrowdSecACL, &layout.acl_crowdsec},
          {kWhitelistACL, &layout.acl_whitelist}};
}

std::string RenderHTTP80(const std::vector<store::ProxyHost>& hosts, const Layout& layout) {
  std::vector<const store::ProxyHost*> redirect;
  for (const auto& h : hosts) {
    if (h.ForceHTTPS && h.TLSTermination && !h.Hostnames.empty()) redirect.push_back(&h);
  }
  std::string o =
      "frontend fe_http_80\n"
      "    bind *:80\n"
      "    mode http\n"
      "    option httplog\n";
  // Every layer's ACL file is referenced here whether its deny rule is on or not: HAProxy
  // accepts runtime "add acl"/"del acl" only on files the running configuration loads, and
  // bans and CrowdSec decisions are added at run time while their layer is switched off too.
  for (const auto& [name, file] : LayerACLs(layout)) {
    o += fmt::format("    acl {} src -f {}\n", name, *file);
  }
  o += "    acl is_acme_challenge path_beg /.well-known/acme-challenge/\n";
  for (const auto* h : redirect) o += HostACL(*h);
  o += HopHeaderStrip();
  o += kDenyOverlongContentLength;
  for (const auto* h : redirect) {
    o +=
        fmt::format("    http-request redirect scheme https code 301 if is_{} !is_acme_challenge\n",
                    Slug(h->Name));
  }
  o += fmt::format("    use_backend be_acme_challenge if is_acme_challenge{}\n\n",
                   ACMERouteCond(redirect));
  return o;
}

std::string RenderConnGuardTable(int64_t limit, const Layout& layout) {
  std::string o =
      "    stick-table type ipv6 size 100k expire 5m store conn_rate(60s),gpc0,gpc0_rate(60s)\n"
      "    tcp-request connection track-sc0 src\n";
  o += fmt::format(
      "    tcp-request connection reject if {{ sc0_conn_rate gt {} }} {{ sc0_gpc0_rate eq 0 }} "
      "!{{ src -f {} }}\n",
      limit, layout.acl_whitelist);
  o += fmt::format(
      "    tcp-request connection reject if {{ sc0_conn_rate gt {} }} !{{ src -f {} }}\n",
      limit * 10, layout.acl_whitelist);
  return o;
}

std::string RenderHTTPFrontend(const FrontendGroup& g, const RenderOptions& opt,
                               const CertGateSet& gates, std::string_view leg,
                               const Layout& layout) {
  bool cert_leg = leg == "cert";
  bool tls_group = false;
  for (const auto* h : g.Hosts) tls_group = tls_group || h->TLSTermination;
  std::string o;
  o.reserve(4096);
  o += fmt::format("frontend {}\n",
                   cert_leg ? CertLegFrontendName(g.Bind) : FrontendName(g.Mode, g.Bind));
  if (!leg.empty()) {
    o += LegBindLine(g.Bind, leg, gates, layout);
  } else if (tls_group) {
    o += fmt::format("    bind {} ssl crt-list {} alpn h2,http/1.1\n", g.Bind, layout.crt_list);
  } else {
    o += fmt::format("    bind {}\n", g.Bind);
  }
  o += "    mode http\n    option httplog\n";
  if (leg.empty() && opt.ConnGuard.Active()) o += RenderConnGuardTable(opt.ConnGuard.Limit, layout);
  if (cert_leg) o += fmt::format("    log-format \"{}\"\n", kCertLegLogFormat);
  // The first request rule: nothing a client sends under the hop header goes further.
  o += HopHeaderStrip();
  o += "    option forwardfor\n"
       "    http-request set-header X-Forwarded-Proto https if { ssl_fc }\n"
       "    http-request set-header X-Forwarded-Proto http if !{ ssl_fc }\n"
       "\n"
       "    acl is_acme_challenge path_beg /.well-known/acme-challenge/\n";
  std::vector<std::string> host_acls;
  for (const auto* h : g.Hosts) {
    if (!h->Hostnames.empty()) {
      o += HostACL(*h);
      host_acls.push_back("is_" + Slug(h->Name));
    }
  }
  for (const auto* h : g.Hosts) {
    auto cidrs = CleanCIDRs(h->AllowedCIDRs);
    if (!cidrs.empty())
      o += fmt::format("    acl is_src_{} src {}\n", Slug(h->Name), textfmt::Join(cidrs, " "));
  }
  for (const auto* h : g.Hosts) {
    if (!h->EnrollExempt || !HasCIDRs(*h) || h->Hostnames.empty()) continue;
    std::string s = Slug(h->Name);
    o += "    http-request normalize-uri path-merge-slashes\n"
         "    http-request normalize-uri path-strip-dot\n"
         "    http-request normalize-uri percent-decode-unreserved\n"
         "    http-request normalize-uri path-strip-dotdot full\n";
    o += fmt::format("    acl enroll_{} path_beg /enroll/\n", s);
    o += fmt::format("    acl enroll_{} path_beg /static/\n", s);
    o += fmt::format("    acl enroll_{} path /anleitungen\n", s);
    o += fmt::format("    acl enroll_{} path_beg /anleitung/\n", s);
  }
  if (cert_leg) {
    for (const auto* gate : gates.In(g.Hosts)) {
      o += fmt::format("    acl devcert_{} ssl_c_serial,hex -m str -i -f {}\n", gate->Slug,
                       gate->ACLPath);
    }
    o += "    http-request capture ssl_c_serial,hex len 40 if { ssl_c_used } { ssl_c_verify 0 }\n";
  }
  o += kDenyOverlongContentLength;
  struct Deny {
    bool on;
    const std::string* file;
  } denies[] = {{BanEnforceEnabled(), &layout.acl_banned},
                {GeoBlockEnforced(), &layout.acl_geoblock},
                {BlocklistEnforced(), &layout.acl_blocklist},
                {CrowdSecEnforceEnabled(), &layout.acl_crowdsec}};
  bool any_deny = false;
  for (const auto& d : denies) any_deny = any_deny || d.on;
  if (any_deny) {
    o += '\n';
    for (const auto& d : denies) {
      if (!d.on) continue;
      o += fmt::format(
          "    http-request deny deny_status 403 if {{ src -f {} }} !is_acme_challenge !{{ src -f "
          "{} }}\n",
          *d.file, layout.acl_whitelist);
    }
  }
  if (opt.ConnGuard.Active()) {
    if (!leg.empty()) {
      o += fmt::format("    http-request track-sc0 src table {}\n", TLSRouterName(g.Bind));
    }
    o += "    http-request sc-inc-gpc0(0)\n";
  }
  if (!tls_group) {
    for (const auto* h : g.Hosts) {
      if (h->ForceHTTPS && !h->Hostnames.empty()) {
        o += fmt::format("    http-request redirect scheme https if is_{} !{{ ssl_fc }}\n",
                         Slug(h->Name));
      }
    }
  }
  for (const auto* h : g.Hosts) {
    if (!h->ForwardedForOverwrite) continue;
    if (!h->Hostnames.empty()) {
      o += fmt::format("    http-request del-header X-Forwarded-For if is_{}\n", Slug(h->Name));
    } else {
      o += "    http-request del-header X-Forwarded-For";
      if (!host_acls.empty()) {
        o += " if";
        for (const auto& a : host_acls) o += " !" + a;
      }
      o += '\n';
    }
  }
  for (const auto* h : g.Hosts) {
    std::string s = Slug(h->Name);
    if (h->DeviceCertAccess) {
      WriteDeviceCertDenies(o, *h, cert_leg, gates, host_acls);
    } else if (HasCIDRs(*h) && !h->Hostnames.empty()) {
      o += fmt::format("    http-request deny deny_status 403 if is_{} !is_src_{}{}\n", s, s,
                       h->EnrollExempt ? " !enroll_" + s : "");
    } else if (HasCIDRs(*h)) {
      o += fmt::format("    http-request deny deny_status 403 if !is_src_{}", s);
      for (const auto& a : host_acls) o += " !" + a;
      o += '\n';
    }
  }
  o += '\n';
  o += fmt::format("    use_backend be_acme_challenge if is_acme_challenge{}\n",
                   ACMERouteCond(g.Hosts));
  bool have_default = false;
  for (const auto* h : g.Hosts) {
    std::string s = Slug(h->Name);
    if (!h->Hostnames.empty()) {
      o += fmt::format("    use_backend be_http_{} if is_{}\n", s, s);
    } else if (!have_default) {
      o += fmt::format("    default_backend be_http_{}\n", s);
      have_default = true;
    }
  }
  o += '\n';
  return o;
}

std::string RenderTCPFrontend(const FrontendGroup& g) {
  std::string o = fmt::format("frontend {}\n    bind {}\n    mode tcp\n    option tcplog\n",
                              FrontendName("tcp", g.Bind), g.Bind);
  const store::ProxyHost* def = nullptr;
  bool sni = false;
  for (const auto* h : g.Hosts) {
    if (h->Hostnames.empty() && !def) def = h;
    if (!h->Hostnames.empty()) sni = true;
  }
  for (const auto* h : g.Hosts) {
    auto cidrs = CleanCIDRs(h->AllowedCIDRs);
    if (!cidrs.empty())
      o += fmt::format("    acl is_src_{} src {}\n", Slug(h->Name), textfmt::Join(cidrs, " "));
  }
  if (sni) {
    o += "    tcp-request inspect-delay 5s\n";
    for (const auto* h : g.Hosts) {
      if (!HasCIDRs(*h) || h->Hostnames.empty()) continue;
      for (const auto& n : h->Hostnames) {
        o += fmt::format("    tcp-request content reject if {{ req_ssl_sni -i {} }} !is_src_{}\n",
                         n, Slug(h->Name));
      }
    }
    if (def && HasCIDRs(*def)) {
      o += fmt::format("    tcp-request content reject if !is_src_{}", Slug(def->Name));
      for (const auto* h : g.Hosts) {
        for (const auto& n : h->Hostnames) o += fmt::format(" !{{ req_ssl_sni -i {} }}", n);
      }
      o += '\n';
    }
    o += "    tcp-request content accept if { req_ssl_hello_type 1 }\n";
  } else if (def && HasCIDRs(*def)) {
    o += fmt::format("    tcp-request connection reject if !is_src_{}\n", Slug(def->Name));
  }
  o += '\n';
  bool have_default = false;
  for (const auto* h : g.Hosts) {
    std::string s = Slug(h->Name);
    if (!h->Hostnames.empty()) {
      for (const auto& n : h->Hostnames) {
        o += fmt::format("    use_backend be_tcp_{} if {{ req_ssl_sni -i {} }}\n", s, n);
      }
    } else if (!have_default) {
      o += fmt::format("    default_backend be_tcp_{}\n", s);
      have_default = true;
    }
  }
  o += '\n';
  return o;
}

std::string RenderTLSRouter(const FrontendGroup& g, int64_t guard_limit, const CertGateSet& gates,
                            const Layout& layout) {
  std::string o = fmt::format("frontend {}\n    bind {}\n    mode tcp\n    option tcplog\n",
                              TLSRouterName(g.Bind), g.Bind);
  if (guard_limit > 0) o += RenderConnGuardTable(guard_limit, layout);
  o += '\n';
  auto gated = gates.In(g.Hosts);
  for (const auto* gate : gated) {
    o += fmt::format("    acl sni_{} req_ssl_sni -i {}\n", gate->Slug,
                     textfmt::Join(gate->Hostnames, " "));
    auto cidrs = CleanCIDRs(gate->CIDRs);
    if (!cidrs.empty())
      o += fmt::format("    acl rsrc_{} src {}\n", gate->Slug, textfmt::Join(cidrs, " "));
  }
  o += "\n"
       "    tcp-request inspect-delay 5s\n"
       "    tcp-request content reject if { req.len ge 1 } !{ req.payload(0,1) -m bin 16 }\n"
       "    tcp-request content accept if { req_ssl_hello_type 1 }\n"
       "\n";
  std::string cert_be = LegBackendName(g.Bind, "cert");
  for (const auto* gate : gated) {
    if (!CleanCIDRs(gate->CIDRs).empty()) {
      o += fmt::format("    use_backend {} if sni_{} !rsrc_{}\n", cert_be, gate->Slug, gate->Slug);
    } else {
      o += fmt::format("    use_backend {} if sni_{}\n", cert_be, gate->Slug);
    }
  }
  o += fmt::format("    default_backend {}\n\n", LegBackendName(g.Bind, "plain"));
  for (const char* leg : {"plain", "cert"}) {
    o += fmt::format(
        "backend {}\n    mode tcp\n    timeout tunnel 1h\n    server leg unix@{} send-proxy-v2 "
        "check check-send-proxy inter 10s\n\n",
        LegBackendName(g.Bind, leg), gates.Plan.ConnectPath(g.Bind, leg));
  }
  return o;
}

std::string RenderGroup(const FrontendGroup& g, const RenderOptions& opt, const CertGateSet& gates,
                        const Layout& layout) {
  if (g.Mode != "http") return RenderTCPFrontend(g);
  if (!gates.In(g.Hosts).empty()) {
    return RenderTLSRouter(g, opt.ConnGuard.Limit, gates, layout) +
           RenderHTTPFrontend(g, opt, gates, "plain", layout) +
           RenderHTTPFrontend(g, opt, gates, "cert", layout);
  }
  return RenderHTTPFrontend(g, opt, gates, "", layout);
}

}  // namespace dodive::haproxy
