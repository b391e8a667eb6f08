// The ACME side of the certificate pages: registering the account from the settings page and
// the Let's Encrypt request with its background task "cert-issue".
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/dns.h"
#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "fsutil/fsutil.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

constexpr std::string_view kNoACME = "ACME ist auf diesem System nicht eingerichtet";
// Let's Encrypt signs at most 100 names into one certificate; a longer list is refused before
// anything is looked up or stored.
constexpr size_t kMaxLENames = 100;

// A DNS check waits for resolvers on its request worker (seconds, against resolvers that do not
// answer). At most this many run at once for one user (whatever number of sessions), and at
// most this many in all: far fewer than the workers that serve the pages, which stay free for
// everyone else. A check beyond either bound is answered at once, its names not checked.
constexpr size_t kDNSChecksPerUser = 2;
constexpr size_t kDNSChecksInAll = 4;
constexpr std::string_view kDNSChecksBusy =
    "Gerade laufen zu viele DNS-Prüfungen gleichzeitig — nicht geprüft. Bitte gleich noch "
    "einmal versuchen.";

// The running DNS checks, one per session (by the session's stored digest): a newer check of
// the same session ends the older one and takes its place (the dialog asks again while the
// administrator types); a session that has none starts one only within the bounds above.
class ChecksPerSession {
 public:
  // Registers a check of `session` (of user `user`) and ends the one it replaces; nothing when
  // the user or everyone together already run as many checks as they may.
  std::shared_ptr<std::stop_source> Begin(const std::string& session, int64_t user) {
    auto mine = std::make_shared<std::stop_source>();
    std::lock_guard l(mu_);
    if (auto it = running_.find(session); it != running_.end()) {
      it->second.stop->request_stop();
      it->second.stop = mine;
      return mine;
    }
    size_t theirs = 0;
    for (const auto& [_, r] : running_) theirs += r.user == user ? 1 : 0;
    if (theirs >= kDNSChecksPerUser || running_.size() >= kDNSChecksInAll) return nullptr;
    running_.emplace(session, Running{user, mine});
    return mine;
  }
  void End(const std::string& session, const std::shared_ptr<std::stop_source>& mine) {
    std::lock_guard l(mu_);
    auto it = running_.find(session);
    if (it != running_.end() && it->second.stop == mine) running_.erase(it);
  }

 private:
  struct Running {
    int64_t user = 0;
    std::shared_ptr<std::stop_source> stop;
  };
  std::mutex mu_;
  std::map<std::string, Running, std::less<>> running_;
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

// Whether the record names a certificate that is in use: a bundle that is there. A request
// for such a name leaves the record alone until its own certificate is in place.
bool servesCertificate(const store::Certificate& c) {
  if (c.Path.empty() || c.Status == "pending") return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(c.Path, ec);
}

// What one Let's Encrypt request asked for.
struct Asked {
  std::vector<std::string> names;
  IssuedAs as;
  // Noted beside a working certificate's record, which keeps its kind, file and state unless
  // the new certificate is issued.
  bool beside = false;
};

// Whether the record still holds request `req` as running (under the apply lock): the request
// is the one running for its name, and its record still waits for it.
std::optional<store::Certificate> stillWaiting(store::DB& db, const CertRequest& req,
                                               const Asked& a) {
  if (!certRequestCurrent(req)) return std::nullopt;
  auto rec = store::GetCertificateByDomain(db, a.names.front());
  if (!rec || !*rec) return std::nullopt;
  if ((a.beside ? (*rec)->RequestStatus : (*rec)->Status) != "pending") return std::nullopt;
  return **rec;
}

// The task "cert-issue". The result is taken over under the apply lock, and only while the
// request still runs: the new bundle replaces the file, HAProxy is brought to serve it, and
// then the record says so. A request that was ended meanwhile (dismissed, deleted, replaced)
// changes nothing. When HAProxy cannot be brought to serve it, the earlier file goes back and
// the request fails with the reason: the record keeps naming what HAProxy serves.
// `notStarted`: the task could not be started; the request fails with that reason at once.
void issueTask(Server& s, acme::Manager& m, CertRequest req, Asked a, acme::IssueOptions o,
               const Error* notStarted = nullptr) {
  const std::string& first = a.names.front();
  o.Cancel = req.stop;
  o.Commit = [&](const acme::BundleWrite& write) -> Status {
    auto lock = LockApply();
    auto rec = stillWaiting(*s.db, req, a);
    if (!rec) return Err(acme::kSupersededText, acme::kErrSuperseded);
    // The issuance writes this very file (its name passed BundlePath there).
    auto file = m.Bundles().BundlePath(first);
    if (!file) return std::unexpected(file.error());
    const std::string& path = *file;
    std::optional<std::string> previous = fsutil::ReadFile(path);
    DODIVE_TRY(write());
    if (auto st = putCertInForce(s, path, previous); !st) {
      log::Warn("[cert-issue] {}: ausgestellt, aber {}", first, st.error().message);
      return Err("ausgestellt, aber " + st.error().message);
    }
    log::Printf("[cert-issue] {}: Zertifikat ausgestellt, HAProxy liefert es aus", first);
    if (auto st = takeOverIssued(*s.db, *rec, a.beside, a.as, path); !st)
      log::Warn("UpsertCertificate: {}", st.error().message);
    finishCertRequest(req);
    return Ok();
  };
  Status st =
      notStarted ? std::unexpected(*notStarted)
      : a.as.method == "dns"
          ? m.IssueDNSMulti(a.names, a.as.provider, acme::DecodeDNSCredentials(a.as.credentials), o)
          : m.IssueHTTPMulti(a.names, o);
  if (st) return;
  auto lock = LockApply();
  auto rec = stillWaiting(*s.db, req, a);
  if (!rec) {
    log::Printf("[cert-issue] {}: Anfrage beendet — ihr Ergebnis wird nicht übernommen", first);
    return;
  }
  log::Printf("[cert-issue] {} fehlgeschlagen: {}", first, st.error().message);
  auto u = a.beside ? store::FailCertificateRequest(*s.db, rec->ID, st.error().message)
                    : store::UpdateCertificateStatus(*s.db, rec->ID, "failed", st.error().message,
                                                     std::nullopt, std::nullopt);
  if (!u) log::Warn("UpdateCertificateStatus: {}", u.error().message);
  finishCertRequest(req);
  // The challenge route that the request opened beside its certificate goes with it (at a
  // stop, the next start's apply takes it away).
  if (a.beside && a.as.method != "dns" && !m.Stopped()) {
    if (auto sync = s.syncHAProxy(); !sync)
      log::Warn("[cert-issue] {}: HAProxy-Abgleich nach der Anfrage: {}", first,
                sync.error().message);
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

  Asked a{names, {method, provider, creds}, false};
  CertRequest req;
  {
    // The record and the running request change together, apart from any result taken over.
    auto lock = LockApply();
    auto old = store::GetCertificateByDomain(*s.db, names.front());
    const store::Certificate* working = old && *old && servesCertificate(**old) ? &**old : nullptr;
    a.beside = working != nullptr;
    // A request that still runs for the name is ended: this one takes its place.
    req = beginCertRequest(names.front());
    Status noted = Ok();
    if (working) {
      // The certificate in use stays as it is; the request is noted beside it.
      noted = store::StartCertificateRequest(*s.db, working->ID, method);
    } else {
      store::Certificate c;
      c.Domain = names.front();
      c.Type = "letsencrypt";
      c.Status = "pending";
      c.ValidationMethod = method;
      c.DNSProvider = provider;
      c.DNSCredentials = creds;
      noted = store::UpsertCertificate(*s.db, c);
    }
    if (!noted) {
      finishCertRequest(req);
      log::Warn("Let's-Encrypt-Anfrage für {}: {}", textfmt::Quote(names.front()),
                noted.error().message);
      return answer(false, "Anfrage nicht gespeichert: " + noted.error().message);
    }
    // A host that forces HTTPS with a certificate that was not HTTP-validated is left out of
    // the port-80 challenge route; the pending request puts it back before the CA asks.
    bool was_routed = old && *old &&
                      (((*old)->Type == "letsencrypt" && (*old)->ValidationMethod != "dns") ||
                       ((*old)->RequestStatus == "pending" && (*old)->RequestMethod != "dns"));
    if (method != "dns" && !was_routed) {
      if (auto st = s.syncHAProxy(); !st) {
        log::Warn("HAProxy-Abgleich vor der Ausstellung: {}", st.error().message);
      }
    }
  }
  acme::Manager* m = s.acme;
  Server* srv = &s;
  auto started = srv->SpawnTask(
      "cert-issue", [srv, m, req, a, o = issueOptions(*s.db)] { issueTask(*srv, *m, req, a, o); });
  if (!started) {
    // The request ends as failed, with the reason, and the page says it.
    issueTask(s, *m, req, a, issueOptions(*s.db), &started.error());
    return answer(false, started.error().message);
  }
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
    // The check ends when its client goes or when the same session starts a newer one; beyond
    // the bounds of checks at once it is not made.
    auto session = sessionFromCtx(r);
    if (!session) {
      out = acme::CheckPublicDNS(names, r.StopToken());
    } else {
      auto mine = checksPerSession().Begin(session->TokenHash, session->UserID);
      if (!mine) {
        out = acme::UncheckedDNS(names, kDNSChecksBusy);
      } else {
        {
          std::stop_callback gone(r.StopToken(), [mine] { mine->request_stop(); });
          out = acme::CheckPublicDNS(names, mine->get_token());
        }
        checksPerSession().End(session->TokenHash, mine);
      }
    }
  }
  writeJSON(w, out);
}

}  // namespace dodive::api
