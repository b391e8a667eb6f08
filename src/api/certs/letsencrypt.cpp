// The ACME side of the certificate pages: registering the account from the settings page and
// the Let's Encrypt request with its background task "cert-issue".
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/dns.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "safe/safe.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

constexpr std::string_view kNoACME = "ACME ist auf diesem System nicht eingerichtet";
// Let's Encrypt signs at most 100 names into one certificate; a longer list is refused before
// anything is looked up or stored.
constexpr size_t kMaxLENames = 100;

// The running DNS check of each session, by the session's stored digest: a newer check of the
// same session ends the older one (the dialog asks again while the administrator types), so
// one session holds at most one request worker with lookups.
class ChecksPerSession {
 public:
  // Registers a check of `session` and ends the one it replaces.
  std::shared_ptr<std::stop_source> Begin(const std::string& session) {
    auto mine = std::make_shared<std::stop_source>();
    std::lock_guard l(mu_);
    auto& slot = running_[session];
    if (slot) slot->request_stop();
    slot = mine;
    return mine;
  }
  void End(const std::string& session, const std::shared_ptr<std::stop_source>& mine) {
    std::lock_guard l(mu_);
    auto it = running_.find(session);
    if (it != running_.end() && it->second == mine) running_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::stop_source>, std::less<>> running_;
};

ChecksPerSession& checksPerSession() {
  static auto* c = new ChecksPerSession();  // request workers may still use it at exit
  return *c;
}

acme::IssueOptions issueOptions(store::DB& db) {
  auto st = store::GetLESettings(db);
  store::LESettings le = st ? *st : store::DefaultLESettings();
  return {le.Email, le.CAServer, le.KeyType};
}

void issueTask(store::DB& db, acme::Manager& m, std::vector<std::string> names, std::string method,
               std::string provider, std::string creds, acme::IssueOptions o) {
  Status st = method == "dns"
                  ? m.IssueDNSMulti(names, provider, acme::DecodeDNSCredentials(creds), o)
                  : m.IssueHTTPMulti(names, o);
  auto rec = store::GetCertificateByDomain(db, names.front());
  if (!rec || !*rec) return;  // deleted meanwhile; a written bundle stays on disk
  store::Certificate c = **rec;
  if (!st) {
    log::Printf("[cert-issue] {} fehlgeschlagen: {}", names.front(), st.error().message);
    if (auto u = store::UpdateCertificateStatus(db, c.ID, "failed", st.error().message,
                                                std::nullopt, std::nullopt);
        !u) {
      log::Warn("UpdateCertificateStatus: {}", u.error().message);
    }
    return;
  }
  // The issuance wrote this very file (its name passed BundlePath there).
  std::string path = m.Bundles().BundlePath(names.front()).value_or(std::string());
  auto exp = pki::ParseExpiry(path);
  c.Status = "active";
  c.ErrorMessage.clear();
  c.ExpiresAt = exp ? *exp : clock::TimePoint{};
  c.LastRenewedAt = clock::Now();
  c.Path = path;
  // One write: a reader never sees the record active before it names its bundle.
  if (auto u = store::UpsertCertificate(db, c); !u) {
    log::Warn("UpsertCertificate: {}", u.error().message);
  }
}

}  // namespace

void handleCertSettingsRegister(Server& s, Request&, Response& w) {
  auto answer = [&](std::string_view key, std::string_view value) {
    w.Redirect(303, "/certificates/settings?" + std::string(key) + "=" + queryEscapePlus(value));
  };
  auto st = store::GetLESettings(*s.db);
  if (!st) return answer("error", st.error().message);
  if (!s.acme) return answer("error", kNoACME);
  if (auto r = s.acme->RegisterAccount(st->Email, st->CAServer); !r) {
    return answer("error", r.error().message);
  }
  if (auto m = store::MarkLEAccountRegistered(*s.db, st->CAServer); !m) {
    log::Warn("MarkLEAccountRegistered: {}", m.error().message);
  }
  answer("success", "account_registriert");
}

void handleCertLetsEncrypt(Server& s, Request& r, Response& w) {
  std::string ret = safeReturnTo(r.FormValue("return_to"));
  auto answer = [&](bool ok, std::string_view v) {
    if (ret.empty()) {
      w.Redirect(303,
                 std::string("/certificates?") + (ok ? "success=" : "error=") + queryEscapePlus(v));
    } else {
      w.Redirect(303, appendQuery(ret, ok ? "cert_success" : "cert_error", v));
    }
  };
  bool valid = false;
  auto names = parseCertDomains(r, valid);
  if (names.empty()) return answer(false, "missing_domain");
  if (!valid) return answer(false, "invalid_domain");
  if (names.size() > kMaxLENames) {
    return answer(false, fmt::format("Zu viele Domainnamen ({}): ein Zertifikat von Let's Encrypt "
                                     "kann höchstens {} Namen enthalten.",
                                     names.size(), kMaxLENames));
  }
  if (!s.acme) return answer(false, kNoACME);
  std::string method = r.FormValue("validation_method");
  std::string provider = r.FormValue("dns_provider");
  std::string creds = r.FormValue("dns_credentials");

  // HTTP-01 cannot succeed for a name the public resolvers do not know; a check that could
  // not run (no resolver reachable) never blocks.
  if (method != "dns") {
    std::stop_token gone = r.StopToken();
    auto findings = acme::CheckPublicDNS(names, gone);
    // A client that left during the check sees no answer: nothing is started for it on the
    // strength of lookups that were cut short.
    if (gone.stop_requested()) return answer(false, "Anfrage abgebrochen");
    auto bad = acme::UnresolvableNames(findings);
    if (!bad.empty()) {
      std::string joined;
      for (const auto& n : bad) joined += (joined.empty() ? "" : ", ") + n;
      std::string msg =
          "Öffentlich nicht auflösbar: " + joined + " — HTTP-01 kann so nicht funktionieren.";
      for (const auto& f : findings) {
        if (!f.OK && !f.Hint.empty()) {
          msg += " " + f.Hint;
          break;
        }
      }
      log::Printf("[cert-issue] abgebrochen, kein öffentlicher DNS-Eintrag: {}", joined);
      return answer(false, msg);
    }
  }

  auto old = store::GetCertificateByDomain(*s.db, names.front());
  store::Certificate c;
  c.Domain = names.front();
  c.Type = "letsencrypt";
  c.Status = "pending";
  c.ValidationMethod = method;
  c.DNSProvider = provider;
  c.DNSCredentials = creds;
  if (auto u = store::UpsertCertificate(*s.db, c); !u) {
    log::Warn("UpsertCertificate: {}", u.error().message);
  }
  // A host that forces HTTPS with a certificate that was not HTTP-validated is left out of
  // the port-80 challenge route; the new record puts it back before the CA asks.
  bool was_routed =
      old && *old && (*old)->Type == "letsencrypt" && (*old)->ValidationMethod != "dns";
  if (method != "dns" && !was_routed) {
    if (auto st = s.syncHAProxy(); !st) {
      log::Warn("HAProxy-Abgleich vor der Ausstellung: {}", st.error().message);
    }
  }
  acme::Manager* m = s.acme;
  store::DB* db = s.db;
  safe::Spawn("cert-issue", [db, m, names, method, provider, creds, o = issueOptions(*s.db)] {
    issueTask(*db, *m, names, method, provider, creds, o);
  });
  auditDetail(r, "Let's-Encrypt-Zertifikat für {} angefordert", textfmt::Quote(names.front()));
  answer(true, "pending");
}

void handleCertDNSCheck(Server&, Request& r, Response& w) {
  std::string raw = r.Query().Get("domains");
  std::vector<std::string> names;
  std::string cur;
  auto flush = [&] {
    std::string t(textfmt::TrimSpace(cur));
    if (!t.empty() && names.size() < 20) names.push_back(std::move(t));
    cur.clear();
  };
  for (char c : raw) {
    if (c == '\n' || c == ' ' || c == ',' || c == '\t') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  w.headers.Set("Cache-Control", "no-store");
  nlohmann::json out = nlohmann::json::array();
  if (!names.empty()) {
    // The check ends when its client goes or when the same session starts a newer one.
    auto session = sessionFromCtx(r);
    if (!session) {
      out = acme::CheckPublicDNS(names, r.StopToken());
    } else {
      auto mine = checksPerSession().Begin(session->TokenHash);
      {
        std::stop_callback gone(r.StopToken(), [mine] { mine->request_stop(); });
        out = acme::CheckPublicDNS(names, mine->get_token());
      }
      checksPerSession().End(session->TokenHash, mine);
    }
  }
  writeJSON(w, out);
}

}  // namespace dodive::api
