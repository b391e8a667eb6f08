// The Let's Encrypt requests that run in this process, one per certificate name, and what
// becomes of a request that no task runs any more (after a restart or a restore).
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/apply.h"
#include "api/certs/certs.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

struct RequestEntry {
  uint64_t id = 0;
  std::stop_source stop;
};

class RunningRequests {
 public:
  CertRequest Begin(std::string_view name) {
    std::lock_guard l(mu_);
    auto& r = running_[textfmt::AsciiLower(name)];
    r.stop.request_stop();
    r = RequestEntry{++next_, std::stop_source()};
    return {textfmt::AsciiLower(name), r.id, r.stop.get_token()};
  }
  bool Current(const CertRequest& q) {
    std::lock_guard l(mu_);
    auto it = running_.find(q.name);
    return it != running_.end() && it->second.id == q.id;
  }
  void Finish(const CertRequest& q) {
    std::lock_guard l(mu_);
    auto it = running_.find(q.name);
    if (it != running_.end() && it->second.id == q.id) running_.erase(it);
  }
  bool Running(std::string_view name) {
    std::lock_guard l(mu_);
    return running_.contains(textfmt::AsciiLower(name));
  }
  bool End(std::string_view name) {
    std::lock_guard l(mu_);
    auto it = running_.find(textfmt::AsciiLower(name));
    if (it == running_.end()) return false;
    it->second.stop.request_stop();
    running_.erase(it);
    return true;
  }
  void EndAll() {
    std::lock_guard l(mu_);
    for (auto& [_, r] : running_) r.stop.request_stop();
    running_.clear();
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, RequestEntry, std::less<>> running_;
};

RunningRequests& requests() {
  static auto* r = new RunningRequests();  // tasks may still finish at exit
  return *r;
}

// Whether the bundle of `c`'s name holds a certificate that the interrupted request itself put
// there: issued by a CA for that name, and written since the request began (only a request
// writes a CA's certificate into a name's file while it runs; an upload or a self-signed one
// ends the request).
std::optional<std::string> writtenByRequest(const store::Certificate& c, bool beside) {
  auto since = beside ? c.RequestedAt : std::optional<clock::TimePoint>(c.UpdatedAt);
  if (!since) return std::nullopt;
  auto file = pki::Manager(paths::Get().haproxy_certs_dir).BundlePath(c.Domain);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::nullopt;
  auto written = clock::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec));
  if (written < std::chrono::floor<std::chrono::seconds>(*since)) return std::nullopt;
  auto self = pki::SelfIssued(*file);
  auto names = pki::CertFileDomains(*file);
  if (!self || *self || !names || !pki::NamesCover(*names, c.Domain)) return std::nullopt;
  return *file;
}

}  // namespace

std::vector<Status> putCertsInForce(Server& s, const std::vector<acme::WrittenBundle>& files) {
  auto lock = LockApply();
  std::vector<Status> out(files.size(), Ok());
  Status applied = s.syncHAProxy();
  if (applied) return out;
  std::vector<bool> back(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    Status put = pki::PutBackBundle(files[i].path, files[i].previous);
    back[i] = put.has_value();
    if (!back[i])
      log::Warn("Zertifikat {}: bisherige Datei nicht zurückgelegt: {}", files[i].path,
                put.error().message);
  }
  // The failed deploy may have reloaded its previous configuration while the new files lay in
  // place: HAProxy reads the earlier ones again.
  if (std::find(back.begin(), back.end(), true) != back.end() && s.haproxy) {
    if (auto st = s.haproxy->Reload(); !st)
      log::Warn("Zertifikate nach dem Zurücklegen: HAProxy nicht neu geladen: {}",
                st.error().message);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::string what = !back[i] ? "die bisherige Datei ließ sich nicht zurücklegen — "
                                  "HAProxy liest beim nächsten Laden die neue"
                       : files[i].previous ? "das bisherige Zertifikat bleibt in Kraft"
                                           : "das neue Zertifikat wurde verworfen";
    out[i] =
        Err(fmt::format("HAProxy-Abgleich fehlgeschlagen, {}: {}", what, applied.error().message));
  }
  return out;
}

Status putCertInForce(Server& s, const std::string& path,
                      const std::optional<std::string>& previous) {
  return putCertsInForce(s, {{path, previous}}).front();
}

acme::BundlesInForce certInForce(Server& s) {
  return [&s](const std::vector<acme::WrittenBundle>& files) { return putCertsInForce(s, files); };
}

CertRequest beginCertRequest(std::string_view name) {
  return requests().Begin(name);
}

bool certRequestCurrent(const CertRequest& r) {
  return requests().Current(r);
}

void finishCertRequest(const CertRequest& r) {
  requests().Finish(r);
}

bool certRequestRunning(std::string_view name) {
  return requests().Running(name);
}

bool endCertRequest(std::string_view name) {
  return requests().End(name);
}

Status endCertRequestFor(store::DB& db, std::string_view name) {
  endCertRequest(name);
  auto c = store::GetCertificateByDomain(db, name);
  if (!c) return std::unexpected(c.error());
  if (!*c || (*c)->RequestStatus.empty()) return Ok();
  return store::ClearCertificateRequest(db, (*c)->ID);
}

Status takeOverIssued(store::DB& db, store::Certificate c, bool beside, const IssuedAs& as,
                      const std::string& path) {
  auto unit = db.Unit();
  if (!unit) return std::unexpected(unit.error());
  if (beside) {
    // The new certificate is in place: the record becomes its record.
    c.Type = "letsencrypt";
    c.ValidationMethod = as.method;
    c.DNSProvider = as.provider;
    c.DNSCredentials = as.credentials;
  }
  auto exp = pki::ParseExpiry(path);
  c.Status = "active";
  c.ErrorMessage.clear();
  c.ExpiresAt = exp ? *exp : clock::TimePoint{};
  c.LastRenewedAt = clock::Now();
  c.Path = path;
  DODIVE_TRY(store::UpsertCertificate(db, c));
  if (beside) DODIVE_TRY(store::ClearCertificateRequest(db, c.ID));
  return unit->Commit();
}

void settleInterruptedCertRequests(store::DB& db, std::string_view reason, bool atStart) {
  requests().EndAll();
  auto certs = store::ListCertificates(db);
  if (!certs) {
    log::Warn("Let's-Encrypt-Anfragen prüfen: {}", certs.error().message);
    return;
  }
  for (const auto& c : *certs) {
    bool beside = c.RequestStatus == "pending";
    if (!beside && c.Status != "pending") continue;
    // A request beside a certificate keeps no DNS credentials of its own: one validated over
    // DNS-01 is not taken over, since its certificate could not be renewed as such.
    std::optional<std::string> file;
    if (atStart && (!beside || c.RequestMethod != "dns")) file = writtenByRequest(c, beside);
    if (file) {
      IssuedAs as = beside ? IssuedAs{c.RequestMethod, "", ""}
                           : IssuedAs{c.ValidationMethod, c.DNSProvider, c.DNSCredentials};
      if (auto st = takeOverIssued(db, c, beside, as, *file); !st) {
        log::Warn("Let's-Encrypt-Anfrage für {}: {}", textfmt::Quote(c.Domain), st.error().message);
      } else {
        log::Printf(
            "[cert-issue] {}: die unterbrochene Anfrage hatte ihr Zertifikat schon abgelegt — "
            "übernommen",
            c.Domain);
      }
      continue;
    }
    Status st = beside ? store::FailCertificateRequest(db, c.ID, reason)
                       : store::UpdateCertificateStatus(db, c.ID, "failed", reason, c.ExpiresAt,
                                                        c.LastRenewedAt);
    if (!st) {
      log::Warn("Let's-Encrypt-Anfrage für {}: {}", textfmt::Quote(c.Domain), st.error().message);
    } else {
      log::Printf("[cert-issue] {}: {}", c.Domain, reason);
    }
  }
}

}  // namespace dodive::api
