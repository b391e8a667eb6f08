// The rows of a database from elsewhere (a backup about to be restored) that reach HAProxy's
// configuration or name a certificate file, held against what the forms would have stored.
#include <fmt/format.h>

#include "haproxy/validate.h"
#include "pki/bundle.h"
#include "pki/ipnet.h"
#include "store/bans.h"
#include "store/certificates.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

Status CheckStoredRows(store::DB& db, const std::string& cert_dir) {
  using textfmt::Quote;
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return Wrapped(hosts.error(), "proxy_hosts lesen");
  auto backends = store::ListAllBackends(db);
  if (!backends) return Wrapped(backends.error(), "proxy_backends lesen");
  for (auto& h : *hosts) {
    if (auto it = backends->find(h.ID); it != backends->end()) h.Backends = it->second;
    if (auto st = CheckStoredHost(h); !st) return Wrapped(st.error(), "Zeile in proxy_hosts");
  }

  auto certs = store::ListCertificates(db);
  if (!certs) return Wrapped(certs.error(), "certificates lesen");
  const pki::Manager bundles(cert_dir);
  for (const auto& c : *certs) {
    if (c.Path.empty() || bundles.Holds(c.Path)) continue;
    return Errf(
        "Zeile in certificates: Zertifikat {} (ID {}): die Datei {} liegt nicht im "
        "Zertifikatsordner {}",
        Quote(c.Domain), c.ID, Quote(c.Path), cert_dir);
  }

  // The allowlist is written into an ACL file that the frontends load.
  auto allow = store::ListBanAllowlist(db);
  if (!allow) return Wrapped(allow.error(), "ban_allowlist lesen");
  for (const auto& e : *allow) {
    if (!pki::IsIP(e.CIDR) && !pki::IsCIDR(e.CIDR)) {
      return Errf("Zeile in ban_allowlist: {} ist keine IP-Adresse und kein Netz (CIDR)",
                  Quote(e.CIDR));
    }
  }

  // The administration domain becomes a host of the configuration of its own.
  auto admin = store::GetAdminAccess(db);
  if (!admin) return Wrapped(admin.error(), "settings lesen");
  if (!admin->Hostname.empty() && !ValidateHostname(admin->Hostname)) {
    return Errf("Zeile in settings: Verwaltungs-Domain: Ungültiger Hostname {}",
                Quote(admin->Hostname));
  }
  if (auto st = pki::ValidateCIDRs(admin->AllowedCIDRs); !st) {
    return Errf("Zeile in settings: Verwaltungs-Domain: Ungültige IP/CIDR: {}", st.error().message);
  }
  return Ok();
}

}  // namespace dodive::haproxy
