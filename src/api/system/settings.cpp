// The general settings page (/settings): the administration domain published through HAProxy
// on 443 with a self-signed or Let's Encrypt certificate, and the time card. Administrators only.
#include <unistd.h>

#include <filesystem>

#include "acme/acme.h"
#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/system/system.h"
#include "fsutil/fsutil.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "pki/ipnet.h"
#include "store/certificates.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;

void settingsError(Response& w, std::string_view text) {
  w.Redirect(303, "/settings?error=" + errMsgEscape(text));
}

// The host passed ValidateHostname before; a name the bundle rule refused would give the
// empty path, which no writer takes as a target of its own.
std::string adminCertPath(const std::string& host) {
  return pki::Manager(paths::Get().haproxy_certs_dir).BundlePath(host).value_or(std::string());
}

std::optional<store::Certificate> certOf(store::DB& db, const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto rec = store::GetCertificateByDomain(db, host);
  if (!rec || !*rec) return std::nullopt;
  return **rec;
}

std::string ymd(const std::optional<clock::TimePoint>& t) {
  if (!t || *t == clock::TimePoint{}) return "";
  return textfmt::FormatRFC3339(*t).substr(0, 10);
}

// One Let's Encrypt order for the administration domain; runs apart from the request and the
// apply lock, bounded by the ACME manager's own order time limit. Its result is taken over
// under the apply lock while the request still runs: the file, HAProxy, then the record.
// `notStarted`: the task could not be started; the request fails with that reason at once.
void adminCertIssue(Server& s, CertRequest req, std::string host, acme::IssueOptions o,
                    const Error* notStarted = nullptr) {
  std::string path = adminCertPath(host);
  auto waiting = [&]() -> std::optional<store::Certificate> {
    auto rec = certOf(*s.db, host);
    if (!certRequestCurrent(req) || !rec || rec->Status != "pending") return std::nullopt;
    return rec;
  };
  o.Cancel = req.stop;
  o.Commit = [&](const acme::BundleWrite& write) -> Status {
    auto lock = LockApply();
    auto rec = waiting();
    if (!rec) return Err(acme::kSupersededText, acme::kErrSuperseded);
    std::optional<std::string> previous = fsutil::ReadFile(path);
    DODIVE_TRY(write());
    // Not served: the earlier file is back, and the record says why.
    if (auto a = putCertInForce(s, path, previous); !a) {
      log::Printf("admin-domain: re-sync after LE for {} failed: {}", host, a.error().message);
      return Err("ausgestellt, aber " + a.error().message);
    }
    auto exp = pki::ParseExpiry(path);
    if (auto u = store::UpdateCertificateStatus(*s.db, rec->ID, "active", "",
                                                exp ? *exp : clock::TimePoint{}, clock::Now());
        !u)
      log::Warn("admin-domain: cert status for {}: {}", host, u.error().message);
    finishCertRequest(req);
    return Ok();
  };
  Status st = notStarted ? std::unexpected(*notStarted)
              : s.acme   ? s.acme->IssueHTTPMulti({host}, o, path)
                         : Err("ACME ist auf diesem System nicht eingerichtet");
  if (st) {
    log::Printf("admin-domain: Let's Encrypt cert active for {}", host);
    return;
  }
  auto lock = LockApply();
  auto rec = waiting();
  if (!rec) {
    log::Printf("admin-domain: Let's Encrypt request for {} ended — its result is not taken over",
                host);
    return;
  }
  log::Printf("admin-domain: Let's Encrypt issue for {} failed: {}", host, st.error().message);
  if (auto u = store::UpdateCertificateStatus(*s.db, rec->ID, "failed", st.error().message,
                                              rec->ExpiresAt, rec->LastRenewedAt);
      !u)
    log::Warn("admin-domain: cert status for {}: {}", host, u.error().message);
  finishCertRequest(req);
}

}  // namespace

void handleSettingsPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  store::AdminAccess a = store::GetAdminAccess(*s.db).value_or(store::AdminAccess{});
  std::string cidrs;
  for (const auto& c : a.AllowedCIDRs) cidrs += (cidrs.empty() ? "" : "\n") + c;
  auto cert = certOf(*s.db, a.Hostname);
  std::string mode = a.CertMode;
  if (mode.empty() && cert && (cert->Type == "letsencrypt" || cert->Type == "self-signed"))
    mode = cert->Type;
  json certData = nullptr;
  if (cert) {
    certData = {{"Type", cert->Type},
                {"TypeLE", cert->Type == "letsencrypt"},
                {"TypeSelf", cert->Type == "self-signed"},
                {"Status", cert->Status},
                {"Active", cert->Status == "active"},
                {"Pending", cert->Status == "pending"},
                {"Failed", cert->Status == "failed"},
                {"ErrorMessage", cert->ErrorMessage},
                {"Expires", ymd(cert->ExpiresAt)}};
  }
  TimeStatus t = getTimeStatus();
  // The select starts on the zone the host runs; only when that is unknown on the default.
  std::string current = t.timezone.empty() ? "Europe/Berlin" : t.timezone;
  auto listed = listTimezones();
  auto label = [&](const std::string& z, std::string text) {
    if (!t.timezone.empty() && z == t.timezone) text += " (aktuell eingestellt)";
    return text;
  };
  json zones = json::array();
  zones.push_back({{"Name", "Europe/Berlin"},
                   {"Label", "Europe/Berlin — Deutschland (Standard)"},
                   {"Selected", current == "Europe/Berlin"}});
  // A zone the host runs that the list does not name (such as Etc/UTC, or any zone when the
  // list cannot be read) is offered all the same, so the form never shows another as current.
  bool isListed = false;
  for (const auto& z : listed) isListed = isListed || z == current;
  if (current != "Europe/Berlin" && !isListed)
    zones.push_back({{"Name", current}, {"Label", label(current, current)}, {"Selected", true}});
  for (const auto& z : listed) {
    if (z == "Europe/Berlin") continue;
    zones.push_back({{"Name", z}, {"Label", label(z, z)}, {"Selected", z == current}});
  }
  json data = {
      {"NavPage", "settings"},
      {"Title", "System – " + s.appName},
      {"InfoTitle", "Allgemein"},
      {"Admin", {{"Hostname", a.Hostname}, {"Enabled", a.Enabled}, {"CertMode", a.CertMode}}},
      {"AdminEnabled", a.Enabled},
      {"AdminCIDRsText", cidrs},
      {"AdminCert", certData},
      {"AdminCertMode", mode},
      {"ModeLE", mode == "letsencrypt"},
      {"ModeSelf", mode == "self-signed"},
      {"Time", TimeStatusJSON(t)},
      {"TimeJSON", TimeStatusJSON(t).dump()},
      {"Timezones", zones},
      {"TimezoneStd", "Europe/Berlin"},
      {"AdminPort", s.adminBackendPort},
      {"Success", r.Query().Get("success")},
      {"SuccessSaved", r.Query().Get("success") == "gespeichert"},
      {"Error", r.Query().Get("error")}};
  if (me) data["User"] = UserData(*me);
  render(s, r, w, "settings.html", std::move(data));
}

void handleAdminDomainSave(Server& s, Request& r, Response& w) {
  r.Form();
  if (!r.FormError().empty()) return settingsError(w, r.FormError());
  std::string host = textfmt::Trimmed(r.FormValue("admin_hostname"));
  if (host.empty() || !haproxy::ValidateHostname(host))
    return w.Redirect(303, "/settings?error=Ungueltiger+Hostname");
  std::string mode = textfmt::Trimmed(r.FormValue("admin_cert_mode"));
  if (mode != "letsencrypt" && mode != "self-signed")
    return settingsError(w, "Bitte waehlen, welches Zertifikat der Hostname bekommen soll");
  std::vector<std::string> cidrs;
  std::string raw = r.FormValue("admin_allowed_cidrs");
  for (size_t b = 0; b <= raw.size();) {
    size_t e = raw.find('\n', b);
    if (e == std::string::npos) e = raw.size();
    std::string line = textfmt::Trimmed(std::string_view(raw).substr(b, e - b));
    if (!line.empty()) cidrs.push_back(line);
    b = e + 1;
  }
  if (auto v = pki::ValidateCIDRs(cidrs); !v)
    return settingsError(w, "Ungueltige IP/CIDR: " + v.error().message);

  store::AdminAccess a{host, true, cidrs, mode};

  // The name's certificate file and record change together with HAProxy, apart from any other
  // change of them (a request's result, a deletion).
  auto lock = LockApply();
  if (mode == "self-signed") {
    pki::Manager fallback(paths::Get().haproxy_certs_dir);
    const pki::Manager& bundles = s.acme ? s.acme->Bundles() : fallback;
    // The certificate first: a refused one leaves the settings as they were.
    auto file = bundles.BundlePath(host);
    if (!file) return settingsError(w, file.error().message);
    // What HAProxy serves now, put back when the new state cannot be put in force.
    auto oldAccess = store::GetAdminAccess(*s.db);
    if (!oldAccess) return settingsError(w, oldAccess.error().message);
    auto oldCert = store::GetCertificateByDomain(*s.db, host);
    if (!oldCert) return settingsError(w, oldCert.error().message);
    std::optional<std::string> previous = fsutil::ReadFile(*file);
    auto path = bundles.CreateSelfSignedMulti({host}, 3650, {}, replaceConfirmed(r));
    if (!path) {
      if (path.error().Is(pki::kErrCAIssued)) {
        return w.Redirect(303, "/settings?error=" + queryEscapePlus(caIssuedRefusal(host)));
      }
      return settingsError(w,
                           "Selbstsigniertes Zertifikat fehlgeschlagen: " + path.error().message);
    }
    auto exp = pki::ParseExpiry(*path);
    store::Certificate c;
    c.Domain = host;
    c.Type = "self-signed";
    c.Status = "active";
    c.Path = *path;
    c.ExpiresAt = exp ? *exp : clock::TimePoint{};
    c.LastRenewedAt = clock::Now();
    // Settings and record together, or neither (and then not the new bundle either).
    Status stored = [&]() -> Status {
      auto unit = s.db->Unit();
      if (!unit) return std::unexpected(unit.error());
      DODIVE_TRY(store::SaveAdminAccess(*s.db, a));
      DODIVE_TRY(store::UpsertCertificate(*s.db, c));
      return unit->Commit();
    }();
    if (!stored) {
      (void)pki::PutBackBundle(*path, previous);
      return settingsError(w, stored.error().message);
    }
    // Settings and record name the new certificate only once HAProxy serves it: a failed apply
    // leaves the earlier file, settings and record in force, and the answer says why.
    if (auto st = putCertInForce(s, *path, previous); !st) {
      Status back = [&]() -> Status {
        auto unit = s.db->Unit();
        if (!unit) return std::unexpected(unit.error());
        DODIVE_TRY(store::SaveAdminAccess(*s.db, *oldAccess));
        if (*oldCert) {
          store::Certificate earlier = **oldCert;
          DODIVE_TRY(store::UpsertCertificate(*s.db, earlier));
        } else {
          DODIVE_TRY(store::DeleteCertificate(*s.db, c.ID));
        }
        return unit->Commit();
      }();
      if (!back)
        log::Warn("admin-domain: bisherige Einstellungen nicht wiederhergestellt: {}",
                  back.error().message);
      return settingsError(w, "Admin-Domain nicht übernommen — " + st.error().message);
    }
    // The new certificate takes the name: a Let's Encrypt request that ran for it ends (and
    // its challenge route with it).
    if (auto st = endCertRequestFor(*s.db, host); !st) log::Warn("{}", st.error().message);
    if (*oldCert && (*oldCert)->RequestStatus == "pending" && (*oldCert)->RequestMethod != "dns") {
      if (auto st = s.syncHAProxy(); !st)
        log::Warn("admin-domain: HAProxy-Abgleich nach dem Ende der Anfrage: {}",
                  st.error().message);
    }
    auditDetail(r, "Admin-Domain (HTTPS auf 443) auf {} gesetzt, selbstsigniertes Zertifikat",
                textfmt::Quote(host));
    return w.Redirect(303,
                      "/settings?success=Admin-Domain+aktiviert+mit+selbstsigniertem+Zertifikat.");
  }

  if (auto st = store::SaveAdminAccess(*s.db, a); !st) return settingsError(w, st.error().message);
  auto old = certOf(*s.db, host);

  std::string path = adminCertPath(host);
  if (old && old->Type == "self-signed") {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      log::Warn("admin-domain: self-signed cert {} not removed: {}", path, ec.message());
  }
  store::Certificate c;
  c.Domain = host;
  c.Type = "letsencrypt";
  c.Status = "pending";
  c.Path = path;
  c.ValidationMethod = "http";
  if (old && old->Type == "letsencrypt") {
    c.ExpiresAt = old->ExpiresAt;
    c.LastRenewedAt = old->LastRenewedAt;
  }
  // A request that still runs for the name is ended: this one takes its place.
  CertRequest req = beginCertRequest(host);
  if (auto u = store::UpsertCertificate(*s.db, c); !u)
    log::Warn("admin-domain pending cert record: {}", u.error().message);
  if (auto st = s.syncHAProxy(); !st) {
    // Nothing is asked of the CA: the record says why.
    endCertRequest(host);
    if (c.ID != 0) {
      if (auto u = store::UpdateCertificateStatus(*s.db, c.ID, "failed", st.error().message,
                                                  c.ExpiresAt, c.LastRenewedAt);
          !u)
        log::Warn("admin-domain: cert status for {}: {}", host, u.error().message);
    }
    return settingsError(w, st.error().message);
  }
  lock.unlock();
  store::LESettings le = store::GetLESettings(*s.db).value_or(store::DefaultLESettings());
  acme::IssueOptions o{le.Email, le.CAServer, le.KeyType};
  Server* srv = &s;
  auto started = srv->SpawnTask("admin-cert-issue",
                                [srv, req, host, o] { adminCertIssue(*srv, req, host, o); });
  if (!started) {
    adminCertIssue(s, req, host, o, &started.error());
    return settingsError(w,
                         "Admin-Domain gespeichert, Let's-Encrypt-Zertifikat nicht angefordert: " +
                             started.error().message);
  }
  auditDetail(r,
              "Admin-Domain (HTTPS auf 443) auf {} gesetzt, Let's-Encrypt-Zertifikat angefordert",
              textfmt::Quote(host));
  w.Redirect(
      303,
      "/settings?success=Admin-Domain+aktiviert.+Let%27s-Encrypt-Zertifikat+wird+angefordert.");
}

void handleAdminDomainDisable(Server& s, Request& r, Response& w) {
  auto a = store::GetAdminAccess(*s.db);
  if (!a) return settingsError(w, a.error().message);
  a->Enabled = false;
  if (auto st = store::SaveAdminAccess(*s.db, *a); !st) return settingsError(w, st.error().message);
  if (auto st = s.syncHAProxy(); !st) return settingsError(w, st.error().message);
  auditDetail(r, "Admin-Domain (HTTPS auf 443) deaktiviert");
  w.Redirect(303, "/settings?success=Admin-Domain+deaktiviert");
}

}  // namespace dodive::api
