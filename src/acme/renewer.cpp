#include "acme/renewer.h"

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {

namespace {

constexpr int kSelfSignedDays = 3650;

std::string rfc3339(const std::optional<clock::TimePoint>& t) {
  return t ? textfmt::FormatRFC3339(*t) : "—";
}

}  // namespace

std::map<std::string, std::string> DecodeDNSCredentials(std::string_view json) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

Renewer::Renewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                 std::chrono::hours interval, std::chrono::hours warnWin)
    : db_(db), manager_(manager), reloader_(reloader), interval_(interval), warnWin_(warnWin) {
  Manager* m = &manager;
  ops_.issueHTTP = [m](const auto& names, const IssueOptions& o, const std::string& target) {
    return m->IssueHTTPMulti(names, o, target);
  };
  ops_.issueDNS = [m](const auto& names, const std::string& provider, const auto& creds,
                      const IssueOptions& o, const std::string& target) {
    return m->IssueDNSMulti(names, provider, creds, o, target);
  };
  ops_.selfSigned = [m](const auto& names, int days, const std::string& target) -> Status {
    auto made = m->Bundles().CreateSelfSignedMulti(names, days, target);
    if (!made) return std::unexpected(made.error());
    return Ok();
  };
}

std::unique_ptr<Renewer> NewRenewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                                    std::chrono::hours interval, std::chrono::hours warnWin) {
  return std::make_unique<Renewer>(db, manager, reloader, interval, warnWin);
}

void Renewer::Stop() {
  stop_.Fire();
}

void Renewer::loop() {
  if (stop_.WaitFor(first_delay_)) return;
  runOnce();
  while (!stop_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(interval_))) {
    runOnce();
  }
}

int Renewer::runOnce() {
  auto certs = store::ListCertificates(db_);
  if (!certs) {
    log::Printf("[renewer] list certs: {}", certs.error().message);
    return 0;
  }
  auto got = store::GetLESettings(db_);
  store::LESettings le = got ? *got : store::DefaultLESettings();
  auto now = clock::Now();
  auto window = std::chrono::hours(24) * le.RenewDays;
  auto deadline = le.RenewDays > 0 ? now + window : now + warnWin_;
  IssueOptions o{le.Email, le.CAServer, le.KeyType};

  int renewed = 0;
  for (store::Certificate c : *certs) {
    if (!c.Path.empty()) {
      auto exp = pki::ParseExpiry(c.Path);
      if (!exp) {
        log::Printf(
            "[renewer] {}: Zertifikatsdatei {} nicht lesbar ({}) — verwende den "
            "gespeicherten Wert",
            c.Domain, c.Path, exp.error().message);
      } else {
        if (!c.ExpiresAt || *c.ExpiresAt != *exp) {
          log::Printf(
              "[renewer] {}: gespeichertes Ablaufdatum {} weicht von der Datei ab ({}) — "
              "korrigiert",
              c.Domain, rfc3339(c.ExpiresAt), textfmt::FormatRFC3339(*exp));
          if (auto st = store::UpdateCertificateExpiry(db_, c.ID, *exp); !st) {
            log::Printf("[renewer] {}: Ablaufdatum konnte nicht korrigiert werden: {}", c.Domain,
                        st.error().message);
          }
        }
        c.ExpiresAt = *exp;
      }
    }
    if (!c.ExpiresAt || *c.ExpiresAt > deadline) continue;
    if (c.Type == "letsencrypt" && !le.AutoRenew) {
      log::Printf("[renewer] {} läuft am {} ab, Auto-Erneuerung ist jedoch abgeschaltet", c.Domain,
                  textfmt::FormatUTC(*c.ExpiresAt, "%Y-%m-%d"));
      continue;
    }
    if (c.Type == "custom") {
      log::Printf(
          "[renewer] {} läuft am {} ab — hochgeladenes Zertifikat, muss von Hand ersetzt "
          "werden",
          c.Domain, textfmt::FormatUTC(*c.ExpiresAt, "%Y-%m-%d"));
      continue;
    }
    log::Printf("[renewer] {} ({}) läuft am {} ab — erneuere", c.Domain, c.Type,
                textfmt::FormatRFC3339(*c.ExpiresAt));
    if (renewOne(o, c)) ++renewed;
  }
  if (renewed > 0 && reloader_) {
    log::Printf("[renewer] {} cert(s) renewed — reloading HAProxy", renewed);
    if (auto st = reloader_->Reload(); !st) {
      log::Printf("[renewer] HAProxy reload after renewal failed: {}", st.error().message);
    } else {
      log::Printf("[renewer] HAProxy reloaded — new certificates are now active");
    }
  }
  return renewed;
}

bool Renewer::renewOne(const IssueOptions& o, const store::Certificate& c) {
  std::vector<std::string> names;
  if (!c.Path.empty()) {
    if (auto n = pki::CertFileDomains(c.Path)) names = std::move(*n);
  }
  if (names.empty()) names = {c.Domain};
  // The record's own file: a wildcard (common name = base name) or a bundle not named after
  // its certificate must not renew into another file.
  std::string target = c.Path;
  Status st;
  if (c.Type == "letsencrypt") {
    st =
        c.ValidationMethod == "dns"
            ? ops_.issueDNS(names, c.DNSProvider, DecodeDNSCredentials(c.DNSCredentials), o, target)
            : ops_.issueHTTP(names, o, target);
  } else if (c.Type == "self-signed") {
    st = ops_.selfSigned(names, kSelfSignedDays, target);
  } else {
    return false;
  }
  if (!st) {
    log::Printf("[renewer] {} renewal failed: {}", c.Domain, st.error().message);
    (void)store::UpdateCertificateStatus(db_, c.ID, "failed", st.error().message, c.ExpiresAt,
                                         c.LastRenewedAt);
    return false;
  }
  std::string path = target.empty() ? manager_.Bundles().BundlePath(names.front()) : target;
  auto exp = pki::ParseExpiry(path);
  if (!exp) {
    log::Printf("[renewer] {} renewed but ParseExpiry failed: {}", c.Domain, exp.error().message);
    return true;
  }
  (void)store::UpdateCertificateStatus(db_, c.ID, "active", "", *exp, clock::Now());
  log::Printf("[renewer] {} renewed — new expiry {}", c.Domain, textfmt::FormatRFC3339(*exp));
  return true;
}

}  // namespace dodive::acme
