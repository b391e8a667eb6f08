#include "api/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "api/render.h"
#include "base/thread.h"
#include "haproxy/bindcheck.h"
#include "haproxy/manager.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

std::string baseName(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The process-wide apply lock (one HAProxy manager per process).
std::recursive_timed_mutex& applyMu() {
  static std::recursive_timed_mutex mu;
  return mu;
}

// Set by each successful apply (under the apply lock).
std::atomic<bool> g_unconfirmed{false};

// What a deploy's error says after `prefix` (its wrapping step), or nothing.
std::string_view messageAfter(std::string_view message, std::string_view prefix) {
  auto at = message.find(prefix);
  return at == std::string_view::npos ? std::string_view() : message.substr(at + prefix.size());
}

}  // namespace

std::unique_lock<std::recursive_timed_mutex> LockApply() {
  return std::unique_lock(applyMu());
}

std::unique_lock<std::recursive_timed_mutex> TryLockApply(std::chrono::milliseconds limit) {
  return std::unique_lock(applyMu(), limit);
}

HostChange::HostChange(store::DB& db, int64_t id) : lock_(LockApply()), db_(db) {
  if (id == 0) {
    snap_.Existed = false;
    return;
  }
  auto snap = store::SnapshotProxyHost(db_, id);
  if (!snap) {
    ready_ = std::unexpected(snap.error());
    return;
  }
  snap_ = std::move(*snap);
}

void HostChange::created(int64_t id) {
  snap_.ID = id;
  snap_.Existed = false;
}

Status HostChange::undo() {
  // A create that never got its ID wrote nothing.
  if (!snap_.Existed && snap_.ID == 0) return Ok();
  if (auto st = store::RestoreProxyHost(db_, snap_); !st) {
    log::Error("undo change of proxy host {}: {}", snap_.ID, st.error().message);
    return st;
  }
  return Ok();
}

Status HostChange::apply(const std::function<Status()>& sync) {
  auto st = sync();
  if (st) return st;
  if (auto u = undo(); !u) {
    return std::unexpected(
        Error(st.error().message + " (Zurücknehmen fehlgeschlagen: " + u.error().message + ")",
              kErrUndoFailed));
  }
  return st;
}

std::string applyRefusalText(const Error& e) {
  std::string_view m = e.message;
  auto after = [m](std::string_view prefix) { return messageAfter(m, prefix); };
  // Told before anything was written, or right as the master ended during the reload (the
  // files then put back): HAProxy's master no longer runs. The manager's own German reason
  // closes the text, without the English steps of a rollback around it.
  if (e.Is(haproxy::kErrHAProxyDown)) {
    constexpr std::string_view kReason = "HAProxy läuft nicht: ";
    size_t at = m.rfind(kReason);
    std::string reason = at == std::string_view::npos ? operatorText(e.message)
                                                      : std::string(m.substr(at + kReason.size()));
    return "HAProxy läuft nicht (gestoppt oder beendet), die Änderung wurde nicht gespeichert. "
           "HAProxy starten und die Änderung erneut speichern. Meldung: " +
           reason;
  }
  if (auto detail = after("config validation failed: "); !detail.empty()) {
    return "HAProxy hat die Konfiguration abgelehnt, die Änderung wurde nicht gespeichert. "
           "Meldung von HAProxy: " +
           std::string(detail);
  }
  // The reload was never asked for: no master CLI answers and what the pid files name is not
  // HAProxy's master, while HAProxy (its stats socket tells) still runs the previous
  // configuration.
  if (e.Is(haproxy::kErrNotSignalled)) {
    return "HAProxy wurde nicht neu geladen: kein Master-Socket von HAProxy antwortet, und die "
           "Pid-Dateien nennen keinen Master-Prozess dieser Konfiguration, daher wurde kein "
           "Signal gesendet; HAProxy läuft mit der bisherigen Konfiguration weiter und die "
           "Änderung wurde nicht gespeichert. Meldung: " +
           operatorText(e.message);
  }
  if (m.find("haproxy reload: ") != std::string_view::npos) {
    return "HAProxy konnte die neue Konfiguration nicht in Betrieb nehmen (zum Beispiel ist der "
           "Port von einem anderen Programm belegt oder die Listen-Adresse gehört nicht zu "
           "diesem System); die Änderung wurde nicht gespeichert. Meldung: " +
           operatorText(e.message);
  }
  return "Die Änderung konnte nicht auf HAProxy übertragen werden und wurde nicht gespeichert: " +
         operatorText(e.message);
}

CertIndex Applier::certIndex() {
  CertIndex idx;
  auto certs = store::ListCertificates(db_);
  if (!certs) return idx;
  for (auto& c : *certs) {
    if (!c.Path.empty()) idx["path:" + baseName(c.Path)] = c;
    if (!c.Domain.empty()) idx["dom:" + textfmt::AsciiLower(c.Domain)] = c;
  }
  return idx;
}

void markACMERoutes(std::vector<store::ProxyHost>& hosts, const CertIndex& index) {
  if (index.empty()) return;
  for (auto& h : hosts) {
    const store::Certificate* found = nullptr;
    if (!h.CertificatePath.empty()) {
      auto it = index.find("path:" + baseName(h.CertificatePath));
      if (it != index.end()) found = &it->second;
    }
    if (!found) {
      for (const auto& name : h.Hostnames) {
        auto it = index.find("dom:" + textfmt::AsciiLower(name));
        if (it != index.end()) {
          found = &it->second;
          break;
        }
      }
    }
    if (!found) continue;
    // A Let's Encrypt request beside the certificate in use needs the route while it runs.
    if (found->RequestStatus == "pending" && found->RequestMethod != "dns")
      h.SkipACMERoute = false;
    else if (found->Type == "custom" || found->Type == "self-signed")
      h.SkipACMERoute = true;
    else if (found->Type == "letsencrypt")
      h.SkipACMERoute = found->ValidationMethod == "dns";
  }
}

std::optional<store::ProxyHost> Applier::adminProxyHostIfReady() {
  auto access = store::GetAdminAccess(db_);
  if (!access || !access->Enabled) return std::nullopt;
  if (access->Hostname.empty() || !haproxy::ValidateHostname(access->Hostname)) return std::nullopt;
  if (admin_.Port == 0) return std::nullopt;
  // The administration domain's bundle always lives in HAProxy's own certificate directory.
  std::error_code ec;
  auto bundle = pki::Manager(paths::Get().haproxy_certs_dir).BundlePath(access->Hostname);
  if (!bundle || !std::filesystem::exists(*bundle, ec)) return std::nullopt;

  store::ProxyHost h;
  h.ID = 0;
  h.Name = "system-admin-ui";
  h.Hostnames = {access->Hostname};
  h.Mode = "http";
  h.IsActive = true;
  h.ListenAddress = "*";
  h.ListenPort = 443;
  h.ForceHTTPS = true;
  h.TLSTermination = true;
  h.CertificatePath = "";
  h.BalanceAlgorithm = "roundrobin";
  h.WebSocketEnabled = true;
  h.AllowedCIDRs = access->AllowedCIDRs;
  h.HealthCheckType = "http";
  h.HealthCheckPath = "/healthz";
  h.HealthCheckExpect = "200-399";
  store::ProxyBackend be;
  be.Name = "dodi_ve";
  be.Address = admin_.Host.empty() ? "127.0.0.1" : admin_.Host;
  be.Port = admin_.Port;
  be.IsActive = true;
  be.UseSSL = admin_.SSL;
  be.SSLVerify = false;
  be.IsBackup = false;
  be.MaxConn = 0;
  h.Backends = {be};
  auto ext = store::GetSetting(db_, "device_enroll_external");
  h.EnrollExempt = ext && *ext == "1";
  h.HopSecret = admin_.HopSecret;
  return h;
}

Result<SyncInput> Applier::buildSyncHosts() {
  SyncInput in;
  // The servers are read beside the hosts, on a second connection of the pool: at a thousand
  // hosts each read takes milliseconds.
  auto reading = AsyncOrDeferred([this] { return store::ListAllBackends(db_); });
  auto hosts = store::ListActiveProxyHosts(db_);
  auto backends = reading.get();
  if (!hosts) return std::unexpected(hosts.error());
  // A host without its servers would be deployed as a backend without servers: a failure to
  // read them ends the apply like a failure to read the hosts.
  if (!backends) return std::unexpected(backends.error());
  // A host on a port of the interface's own listeners (stored under other flags, restored, or
  // taken back from the service account) stays stored and is left out here: HAProxy would take
  // the listener's port, or fail to bind it and refuse every other host's change with it. The
  // health page and the host's form name it.
  std::erase_if(*hosts, [](const store::ProxyHost& h) {
    auto refusal = haproxy::OwnListenerRefusal(h.ListenPort);
    if (refusal.empty()) return false;
    log::Warn("Proxy-Host {} (ID {}) wird nicht ausgeliefert: {}", textfmt::Quote(h.Name), h.ID,
              refusal);
    return true;
  });
  for (auto& h : *hosts) {
    auto it = backends->find(h.ID);
    h.Backends = it == backends->end() ? std::vector<store::ProxyBackend>{} : it->second;
  }
  if (auto admin = adminProxyHostIfReady()) hosts->push_back(std::move(*admin));
  markACMERoutes(*hosts, certIndex());
  auto perf = store::GetPerfSettings(db_);
  if (!perf) return std::unexpected(perf.error());
  in.Hosts = std::move(*hosts);
  in.Perf = *perf;
  return in;
}

Status checkApplicable(store::DB& db, HAProxyControl& h, const AdminBackend& admin) {
  std::error_code ec;
  if (!std::filesystem::exists(h.ConfigPath(), ec)) return Ok();
  auto in = Applier(db, &h, admin).buildSyncHosts();
  if (!in) return std::unexpected(in.error());
  auto st = h.CheckDeploy(in->Hosts, in->Perf);
  if (st) return Ok();
  const Error& e = st.error();
  std::string_view m = e.message;
  auto after = [m](std::string_view prefix) { return messageAfter(m, prefix); };
  if (e.Is(haproxy::kErrCheckNotRun)) {
    return Err("HAProxy konnte nicht gestartet werden, um sie zu prüfen: " + e.message, e.kind);
  }
  if (auto detail = after("config validation failed: "); !detail.empty()) {
    log::Printf("WARN: restore check: HAProxy refused the configuration: {}", detail);
    return Err("HAProxy lehnt sie ab. Meldung von HAProxy: " + haproxyReasons(detail), e.kind);
  }
  if (auto detail = after("haproxy reload: "); !detail.empty()) {
    // "HAProxy kann <address> nicht belegen: die Adresse ..."
    constexpr std::string_view kBind = "HAProxy kann ";
    std::string_view addr;
    if (detail.starts_with(kBind)) {
      addr = detail.substr(kBind.size());
      addr = addr.substr(0, addr.find(" nicht belegen: "));
    }
    if (!addr.empty() && e.Is(haproxy::kErrBindInUse)) {
      return Err(fmt::format("HAProxy könnte sie nicht in Betrieb nehmen: die Listen-Adresse {} "
                             "ist von einem anderen Programm belegt",
                             addr),
                 e.kind);
    }
    if (!addr.empty() && e.Is(haproxy::kErrBindForeign)) {
      return Err(fmt::format("HAProxy könnte sie nicht in Betrieb nehmen: die Listen-Adresse {} "
                             "gehört nicht zu diesem System",
                             addr),
                 e.kind);
    }
    return Err("HAProxy könnte sie nicht in Betrieb nehmen: " + operatorText(detail), e.kind);
  }
  return st;
}

Status Applier::syncHAProxy() {
  if (!haproxy_) return Err("kein HAProxy-Manager verfügbar");
  // Held from gathering to the end of the deploy: a newer state gathered by a concurrent
  // apply is always deployed after this one, never before.
  auto lock = LockApply();
  haproxy_->PrepareDeploy();
  auto in = buildSyncHosts();
  if (!in) return std::unexpected(in.error());
  if (auto st = store::RebuildDeviceCertHosts(db_); !st)
    return Wrapped(st.error(), "Zuweisungen aufbauen");
  auto revoked = store::LoadDeviceCertSerials(db_, in->Hosts);
  if (!revoked) return std::unexpected(revoked.error());
  std::vector<Revocation> revs;
  revs.reserve(revoked->size());
  for (const auto& d : *revoked)
    revs.push_back({d.Serial, d.RevokedAt ? *d.RevokedAt : clock::Now()});
  DeployResult res;
  auto st = haproxy_->SyncConfig(in->Hosts, in->Perf, revs, res);
  for (const auto& w : res.Warnings) log::Warn("HAProxy deploy: {}", w);
  if (st) {
    g_unconfirmed = res.Unconfirmed;
    if (res.Unconfirmed)
      log::Warn("HAProxy deploy: written and reloaded, but not confirmed (no master CLI)");
  }
  return st;
}

bool LastApplyUnconfirmed() {
  return g_unconfirmed.load();
}

}  // namespace dodive::api
