// The rows of a database from elsewhere (a backup about to be restored) that reach HAProxy's
// configuration or name a certificate file, held against what the forms would have stored.
#include <algorithm>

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

namespace {

using textfmt::Quote;

// A certificate's name becomes its bundle file when its record has no path (a renewal, the
// expiry read), so it must be a name the folder takes. Its path names the file of that name in
// this certificate folder: a backup of an appliance with another folder is adopted here, its
// path (and the hosts' references to it) rewritten.
Status CheckCertificate(store::DB& db, const pki::Manager& bundles, const store::Certificate& c) {
  auto file = bundles.BundlePath(c.Domain);
  if (file && !c.Path.empty()) file = bundles.RecordFile(c.Path);
  if (!file) {
    return Errf("Zeile in certificates: Zertifikat {} (ID {}): {}", Quote(c.Domain), c.ID,
                file.error().message);
  }
  if (c.Path.empty() || *file == c.Path) return Ok();
  auto moved = db.Exec("UPDATE certificates SET path = ? WHERE id = ?", {*file, c.ID});
  if (moved) {
    moved = db.Exec("UPDATE proxy_hosts SET certificate_path = ? WHERE certificate_path = ?",
                    {*file, c.Path});
  }
  if (!moved) return Wrapped(moved.error(), "certificates in den Zertifikatsordner übernehmen");
  return Ok();
}

// Bans go to HAProxy's runtime and ACL files one address each, as the ban form takes them.
Status CheckBan(const std::string& ip) {
  if (pki::IsBanAddress(ip)) return Ok();
  return Errf("Zeile in banned_ips: {} ist keine einzelne IP-Adresse", textfmt::QuoteStart(ip));
}

// The allowlist is written into an ACL file that the frontends load, stored as the page takes
// it (trimmed): the ACL file holds it as it is.
Status CheckAllowed(const std::string& cidr) {
  auto refusal = pki::BanAllowlistRefusal(cidr);
  if (!refusal && cidr == textfmt::TrimSpace(cidr)) return Ok();
  if (refusal && *refusal != pki::kNotIPOrCIDR)
    return Errf("Zeile in ban_allowlist: {}: {}", Quote(cidr), *refusal);
  return Errf("Zeile in ban_allowlist: {} ist keine IP-Adresse und kein Netz (CIDR)", Quote(cidr));
}

Status CheckSettings(store::DB& db) {
  // The tuning values become lines of the global and defaults sections; the ban settings
  // steer the detector. Both as their pages store them, not as the getters would read them.
  if (auto st = CheckPerfSettingRows(db); !st) return Wrapped(st.error(), "Zeile in settings");
  if (auto st = store::CheckBanSettingRows(db); !st)
    return Wrapped(st.error(), "Zeile in settings");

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

// The stored hosts with their servers, as a restore judges them. A reference to a bundle file
// of another certificate folder without a record is adopted into this one (the row follows).
Result<std::vector<store::ProxyHost>> HostsWithServers(store::DB& db, const pki::Manager& bundles) {
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return Wrapped(hosts.error(), "proxy_hosts lesen");
  auto backends = store::ListAllBackends(db);
  if (!backends) return Wrapped(backends.error(), "proxy_backends lesen");
  for (auto& h : *hosts) {
    if (auto it = backends->find(h.ID); it != backends->end()) h.Backends = it->second;
    if (!h.CertificatePath.empty() && !bundles.Holds(h.CertificatePath)) {
      if (auto file = bundles.RecordFile(h.CertificatePath)) {
        auto moved =
            db.Exec("UPDATE proxy_hosts SET certificate_path = ? WHERE id = ?", {*file, h.ID});
        if (!moved)
          return Wrapped(moved.error(), "proxy_hosts in den Zertifikatsordner übernehmen");
        h.CertificatePath = *file;
      }
    }
  }
  return hosts;
}

}  // namespace

Status CheckStoredRows(store::DB& db, const std::string& cert_dir) {
  auto certs = store::ListCertificates(db);
  if (!certs) return Wrapped(certs.error(), "certificates lesen");
  const pki::Manager bundles(cert_dir);
  for (const auto& c : *certs) DODIVE_TRY(CheckCertificate(db, bundles, c));

  // The hosts as the form writes them: their columns first (a flag of 2 reads differently
  // in different places), then each host by the form's whole rule, then each active host
  // beside the others. A reference to a bundle file of another certificate folder without a
  // record is adopted like the records above; any other reference stays and is refused.
  if (auto st = store::CheckProxyHostColumns(db); !st)
    return Wrapped(st.error(), "Zeile in proxy_hosts");
  auto hosts = HostsWithServers(db, bundles);
  if (!hosts) return std::unexpected(hosts.error());
  // The operator's own lines too, as the form judges them: a line the form refuses would be
  // left out of the backend without a word at the restore.
  if (auto st = ValidateProxyHosts(*hosts, cert_dir); !st)
    return Wrapped(st.error(), "Zeile in proxy_hosts");
  std::vector<store::ProxyHost> active;
  for (const auto& h : *hosts)
    if (h.IsActive) active.push_back(h);
  const HostConflicts conflicts(active);
  for (const auto& h : active) {
    if (auto refusal = conflicts.Of(h); !refusal.empty()) {
      return Errf("Zeile in proxy_hosts: Proxy-Host {} (ID {}): {}", Quote(h.Name), h.ID, refusal);
    }
  }

  auto bans = store::ListActiveBans(db);
  if (!bans) return Wrapped(bans.error(), "banned_ips lesen");
  for (const auto& b : *bans) DODIVE_TRY(CheckBan(b.IP));

  auto allow = store::ListBanAllowlist(db);
  if (!allow) return Wrapped(allow.error(), "ban_allowlist lesen");
  for (const auto& e : *allow) DODIVE_TRY(CheckAllowed(e.CIDR));

  return CheckSettings(db);
}

std::vector<std::string> StoredRowGate::Order() {
  // The settings first (nothing of theirs depends on a host), the certificates before the hosts
  // that name their files, the servers right after their hosts: a host is judged with its
  // servers before any other table refers to it.
  return {"settings", "certificates", "proxy_hosts", "proxy_backends"};
}

Status StoredRowGate::Row(store::DB& db, std::string_view table, int64_t rowid) const {
  if (table == "certificates") {
    auto c = store::GetCertificate(db, rowid);
    if (!c) return Wrapped(c.error(), "certificates lesen");
    if (!*c) return Ok();
    return CheckCertificate(db, pki::Manager(cert_dir_), **c);
  }
  if (table == "banned_ips" || table == "ban_allowlist") {
    const bool ban = table == "banned_ips";
    auto r = db.QueryRow(ban ? "SELECT ip FROM banned_ips WHERE rowid = ?"
                             : "SELECT cidr FROM ban_allowlist WHERE rowid = ?",
                         {rowid});
    if (!r) return Wrapped(r.error(), std::string(table) + " lesen");
    if (!*r) return Ok();
    return ban ? CheckBan((*r)->Text(0)) : CheckAllowed((*r)->Text(0));
  }
  // A setting is judged among those taken before it (and the defaults): only a new row can
  // make them fail.
  if (table == "settings") return CheckSettings(db);
  return Ok();
}

Status StoredRowGate::TableDone(store::DB& db, std::string_view table,
                                const std::function<void(std::string)>& refused) const {
  if (table != "proxy_backends") return Ok();
  auto hosts = HostsWithServers(db, pki::Manager(cert_dir_));
  if (!hosts) return std::unexpected(hosts.error());
  // The older of two hosts that conflict stays.
  std::sort(hosts->begin(), hosts->end(),
            [](const store::ProxyHost& a, const store::ProxyHost& b) { return a.ID < b.ID; });
  const std::vector<std::string> refusals = ProxyHostRefusals(*hosts, cert_dir_);
  HostConflicts taken({});
  for (size_t i = 0; i < hosts->size(); ++i) {
    const store::ProxyHost& h = (*hosts)[i];
    std::string why;
    if (auto st = store::CheckProxyHostColumns(db, h.ID); !st) {
      why = "Zeile in proxy_hosts: " + st.error().message;
    } else if (!refusals[i].empty()) {
      why = "Zeile in proxy_hosts: " + refusals[i];
    } else if (auto c = h.IsActive ? taken.Of(h) : std::string(); !c.empty()) {
      why = fmt::format("Zeile in proxy_hosts: Proxy-Host {} (ID {}): {}", Quote(h.Name), h.ID, c);
    }
    if (why.empty()) {
      taken.Add(h);
      continue;
    }
    // Its servers and whatever else names it go with it.
    auto gone = db.Exec("DELETE FROM proxy_hosts WHERE id = ?", {h.ID});
    if (!gone) return Wrapped(gone.error(), "proxy_hosts");
    refused(std::move(why));
  }
  return Ok();
}

}  // namespace dodive::haproxy
