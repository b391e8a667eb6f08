// The long-running server: start-up in its fixed order, then shutdown in reverse.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "acme/acme.h"
#include "acme/renewer.h"
#include "alert/evaluator.h"
#include "api/account/account.h"
#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/devices/devices.h"
#include "api/manager_control.h"
#include "api/pages.h"
#include "api/persons/persons.h"
#include "api/security/security.h"
#include "api/server.h"
#include "api/system/system.h"
#include "api/system/update.h"
#include "api/web_listeners.h"
#include "auth/auth.h"
#include "base/thread.h"
#include "blocklist/blocklist.h"
#include "certexport/authkeys.h"
#include "clock/clock.h"
#include "cmd/dodive/app.h"
#include "cmd/dodive/maintenance.h"
#include "cmd/dodive/wiring.h"
#include "crowdsec/client.h"
#include "crowdsec/maintenance.h"
#include "directory/sync.h"
#include "fsutil/fsutil.h"
#include "geoip/geoip.h"
#include "haproxy/acl.h"
#include "haproxy/manager.h"
#include "haproxy/render.h"
#include "haproxy/switches.h"
#include "haproxy/validate.h"
#include "health/engine.h"
#include "http/ipnet.h"
#include "http/listener.h"
#include "http/notify.h"
#include "log/log.h"
#include "monitor/ban_manager.h"
#include "monitor/collector.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "monitor/geo_trackers.h"
#include "monitor/health_recorder.h"
#include "monitor/hub.h"
#include "monitor/log_collector.h"
#include "monitor/loghub.h"
#include "monitor/trackers.h"
#include "netaddr/netaddr.h"
#include "paths/paths.h"
#include "safe/safe.h"
#include "secret/box.h"
#include "store/bans.h"
#include "store/blocklist.h"
#include "store/db.h"
#include "store/device_usage.h"
#include "store/enrollments.h"
#include "store/metrics.h"
#include "store/restore.h"
#include "store/rollout.h"
#include "store/secretkey.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"
#include "tlscert/tlscert.h"
#include "update/release.h"

namespace dodive::app {

using namespace std::chrono_literals;

namespace {

// Logged with the standard prefix; the process ends at once without any stop step.
[[noreturn]] void Fatal(const std::string& msg) {
  log::Line(msg);
  std::exit(1);
}

// Hourly deletion of what has run out; each step runs even when an earlier one failed.
void HousekeepingPrune(store::DB& db, const safe::StopSignal& stop) {
  while (!stop.WaitFor(1h)) {
    (void)store::PurgeExpiredSessions(db);
    (void)store::PruneOldActivity(db, std::chrono::hours(24 * 90));
    (void)store::PurgeDeviceEnrollments(db);
    (void)store::PurgeLDAPSetupTokens(db);
    (void)store::PruneDeviceCertEvents(db, std::chrono::hours(24 * 30));
  }
}

// CrowdSec settings from the command line, for the appliance and its sidecar: enforcement on,
// the stored mode kept.
void SeedCrowdSec(store::DB& db, const ServerFlags& f) {
  auto cur = store::GetCrowdSecSettings(db);
  store::CrowdSecSettings c = cur ? *cur : store::CrowdSecSettings{};
  c.Enabled = true;
  c.LAPIURL = f.crowdsec_lapi;
  c.APIKey = f.crowdsec_key;
  if (auto st = store::SaveCrowdSecSettings(db, c); !st) {
    log::Warn("crowdsec: seed from --crowdsec-lapi/--crowdsec-key: {}", st.error().message);
    return;
  }
  log::Printf("CrowdSec configured from flags: LAPI {} (enforcement on)", f.crowdsec_lapi);
}

// The enforcement switches and ACL files from the stored settings, before the first render so
// the generated configuration already carries them. A switch is set only when its settings
// could be read; the geo-block, blocklist and whitelist files are rewritten in any case.
void ReapplyEnforcement(store::DB& db, crowdsec::Client& cs, const geoip::DB& geo,
                        const blocklist::DB& feeds) {
  if (auto b = store::GetBanSettings(db)) haproxy::SetBanEnforce(b->Enabled);
  // An absent key counts as on; only "0" turns the CA names off.
  if (auto v = store::GetSetting(db, "device_cert_ca_names"))
    haproxy::SetDeviceCertCANames(*v != "0");
  if (auto g = store::GetGeoSettings(db)) haproxy::SetGeoBlockEnforce(g->Enabled);
  std::vector<std::string> codes;
  if (auto list = store::ListBlockedCountries(db)) {
    for (const auto& c : *list) codes.push_back(c.CountryCode);
  }
  if (auto st = haproxy::WriteGeoBlockCIDRs(geo.CIDRsForCountries(codes)); !st)
    log::Warn("write geo-block ACL: {}", st.error().message);
  if (auto b = store::GetBlocklistSettings(db)) haproxy::SetBlocklistEnforce(b->Enforce);
  std::vector<std::string> enabled;
  if (auto ids = store::EnabledFeedIDs(db)) enabled = *ids;
  if (auto st = haproxy::WriteBlocklistCIDRs(feeds.CombinedCIDRs(enabled)); !st)
    log::Warn("write blocklist ACL: {}", st.error().message);
  std::vector<std::string> allow;
  if (auto list = store::ListBanAllowlist(db)) {
    for (const auto& e : *list) allow.push_back(e.CIDR);
  }
  if (auto st = haproxy::WriteWhitelistCIDRs(allow); !st)
    log::Warn("write whitelist ACL: {}", st.error().message);
  if (auto c = store::GetCrowdSecSettings(db)) {
    haproxy::SetCrowdSecEnforce(c->Enabled);
    cs.SetConfig(c->LAPIURL, c->APIKey);
  }
  // The decisions known now go into the file before the first render; the maintenance task
  // follows the stream from there.
  if (cs.Configured()) {
    if (auto r = cs.Poll(); !r) log::Warn("crowdsec: initial poll: {}", r.error().err.message);
  }
  if (auto st = haproxy::WriteCrowdSecCIDRs(cs.CIDRs()); !st)
    log::Warn("crowdsec: write ACL: {}", st.error().message);
}

// The country network database of the data directory (or the built-in one), loaded in the
// background: the start goes on, and what needs the networks waits for them.
std::unique_ptr<geoip::DB> OpenGeoIP(const std::string& db_dir) {
  auto o =
      geoip::DB::OpenInBackground(db_dir, [path = geoip::DatasetPath(db_dir)](const geoip::DB& db) {
        if (size_t n = db.Count(); n > 0) {
          log::Printf("geo: {} IP-Bereiche geladen (Stand {})", n,
                      textfmt::FormatUTC(db.UpdatedAt(), "%Y-%m-%d"));
        } else {
          log::Printf("geo: kein lokaler GeoIP-Datensatz ({}) — Aktualisierung wird angestoßen",
                      path);
        }
      });
  return std::move(o.db);
}

// A deploy that a killed process left half done is undone before anything renders.
void RecoverInterruptedDeploy(haproxy::Manager& mgr) {
  auto n = mgr.RecoverInterruptedDeploy();
  if (!n) {
    log::Error("recover interrupted HAProxy deploy: {}", n.error().message);
  } else if (*n > 0) {
    log::Printf("interrupted HAProxy deploy undone: {} file(s) put back", *n);
  }
}

}  // namespace

Status CreateAdmin(store::DB& db, const std::string& user, const std::string& pass) {
  if (pass.size() < 8) return Err("password must be at least 8 bytes");
  auto hash = auth::HashPassword(pass);
  if (!hash) return std::unexpected(hash.error());
  store::User u;
  u.Username = user;
  u.Email = user + "@localhost";
  u.PasswordHash = *hash;
  return store::CreateUser(db, u);
}

Status EnsureAdmin(store::DB& db, const std::string& user, const std::string& pass) {
  auto n = store::CountUsers(db);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return CreateAdmin(db, user, pass);
  std::printf("Admin user '%s' already exists, skipping creation.\n", user.c_str());
  std::fflush(stdout);
  return Ok();
}

namespace {

// SIGINT and SIGTERM are taken by the main task alone: blocked before the first background
// task starts (threads inherit the mask), then waited for with sigwait.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Secrets may come from the environment so they need not show in the process list; the
// variables are removed in every case. Returns the administrator password.
std::string TakeSecrets(ServerFlags& f) {
  std::string admin_pass = TakeSecret(f.admin_pass, kEnvAdminPass);
  f.admin_pass.clear();
  f.metrics_token = TakeSecret(f.metrics_token, kEnvMetricsToken);
  f.crowdsec_key = TakeSecret(f.crowdsec_key, kEnvCrowdSecKey);
  return admin_pass;
}

// The database folder (created 0755 when new), the database, and the schema version file
// beside it.
std::unique_ptr<store::DB> OpenDatabase(const std::string& file, const std::string& db_dir) {
  {
    std::error_code ec;
    bool existed = std::filesystem::is_directory(db_dir, ec);
    std::filesystem::create_directories(db_dir, ec);
    if (ec) Fatal("create db dir: " + ec.message());
    if (!existed) ::chmod(db_dir.c_str(), 0755);
  }
  // A web restore cut off half-way is taken back (or finished) before anything reads the
  // database or its key file.
  api::RecoverInterruptedRestore(file);
  auto opened = store::DB::Open(file);
  if (!opened) Fatal("open db: " + opened.error().message);
  std::unique_ptr<store::DB> db = std::move(*opened);

  // Written anew under a fresh name and renamed into place: whatever stood at the name (a link
  // to some other file) is replaced, never written through.
  std::string vpath = db_dir + "/.schema-version";
  if (auto st = fsutil::WriteFileAtomic(vpath, fmt::format("{}\n", store::SchemaVersion(*db)),
                                        {.mode = 0644});
      !st)
    log::Warn("schema version file: {}", st.error().message);
  return db;
}

// The release source: a source file still naming the old private repository moves to the
// keyless default, and --update-server replaces the compiled-in default.
void SetUpReleaseSource(const ServerFlags& f) {
  if (std::string done = update::MigrateUpdateSourceToKeyless(); !done.empty())
    log::Printf("update-source: {}", done);
  if (f.update_server.empty()) return;
  if (update::SetDefaultUpdateRepo(f.update_server))
    log::Printf("Update source (default): {}", f.update_server);
  else
    log::Printf(
        "WARN: --update-server {} ist keine gültige Repo-URL — verwende eingebauten Default",
        textfmt::Quote(f.update_server));
}

// The secret box from "secret.key", and TOTP secrets still stored in the clear encrypted.
void LoadSecretKey(store::DB& db, const std::string& db_dir) {
  auto box = store::LoadSecretBox(db, db_dir + "/secret.key");
  if (!box) Fatal("load secret key: " + box.error().message);
  db.SetSecret(*box);
  if (auto st = store::ReEncryptPlaintextTOTP(db); !st)
    log::Warn("re-encrypt TOTP secrets: {}", st.error().message);
}

// With a password the first administrator is created; without one there must be users.
void EnsureFirstAdmin(store::DB& db, const std::string& user, const std::string& pass) {
  if (!pass.empty()) {
    if (auto st = EnsureAdmin(db, user, pass); !st) Fatal("create admin: " + st.error().message);
    return;
  }
  auto n = store::CountUsers(db);
  if (!n || *n == 0)
    Fatal("No users in database. Set --admin-pass to create the initial admin user.");
}

// The HAProxy manager with its runtime socket client. The configuration, both sockets and the
// certificate directory come from flags (the bundle writers, the directory sync and the certificate
// lists use that one directory); every other HAProxy-side location is fixed.
std::unique_ptr<haproxy::Manager> NewHAProxyManager(const ServerFlags& f) {
  paths::Paths p = paths::Get();
  p.haproxy_cfg = f.haproxy_config;
  p.haproxy_socket = f.haproxy_socket;
  p.haproxy_master_socket = f.haproxy_master_socket;
  p.haproxy_certs_dir = f.cert_dir;
  paths::Set(p);
  return std::make_unique<haproxy::Manager>(f.haproxy_config, f.haproxy_socket);
}

// The ACL files HAProxy's configuration refers to, created empty when missing.
void EnsureACLFiles() {
  if (auto st = haproxy::EnsureBannedACL(); !st)
    log::Warn("ensure banned ACL file: {}", st.error().message);
  if (auto st = haproxy::EnsureGeoBlockACL(); !st)
    log::Warn("ensure geo-block ACL file: {}", st.error().message);
  if (auto st = haproxy::EnsureACLFiles(); !st)
    log::Warn("ensure blocklist/whitelist ACL files: {}", st.error().message);
}

// The web application object with its services attached; from here on the log also goes to
// its in-memory ring.
std::unique_ptr<api::Server> NewWebServer(store::DB& db, const ServerFlags& f,
                                          const std::vector<http::IPNet>& trusted,
                                          api::HAProxyControl* control) {
  api::Server::Options o;
  o.db = &db;
  o.trustedProxies = trusted;
  o.version = Version();
  o.commit = Commit();
  o.sourceDir = f.source_dir;
  o.allowSelfUpdate = f.allow_self_update;
  std::unique_ptr<api::Server> web = api::Server::New(std::move(o));
  api::LogWriter();
  api::LoadDebugSwitch(*web);
  api::InitOnboarding(*web);
  web->SetMetricsToken(f.metrics_token);
  if (f.HTTPS()) web->SetTLSCertPath(f.tls_cert);
  web->SetAdminBackend("127.0.0.1", f.addr, f.HTTPS());
  web->SetHAProxy(control);
  return web;
}

// The stored state goes to HAProxy once; a failure leaves HAProxy as it was.
void SyncHAProxyOnce(api::Server& web) {
  if (auto st = web.syncHAProxy(); st)
    log::Printf("startup HAProxy sync OK");
  else
    log::Printf("startup HAProxy sync: {}", st.error().message);
}

// The trusted proxies as text (the ban manager never bans them).
std::vector<std::string> TrustedProxyTexts(const std::vector<http::IPNet>& trusted) {
  std::vector<std::string> out;
  for (const auto& n : trusted) out.push_back(NetworkText(n));
  return out;
}

// The country database as the geo tracker reads it.
class GeoCountries final : public monitor::CountryLookup {
 public:
  explicit GeoCountries(const geoip::DB& db) : db_(db) {}
  std::string LookupCountry(std::string_view ip) const override { return db_.LookupString(ip); }
  int64_t Count() const override { return static_cast<int64_t>(db_.Count()); }

 private:
  const geoip::DB& db_;
};

// The blocklist feed database as the blocklist tracker reads it.
class FeedLists final : public monitor::FeedLookup {
 public:
  explicit FeedLists(const blocklist::DB& db) : db_(db) {}
  std::vector<std::string> Lookup(std::string_view ip) const override {
    return db_.Lookup(netaddr::Addr::Parse(ip));
  }

 private:
  const blocklist::DB& db_;
};

// What the health engine reads: the newest sample, the error and handshake trackers, the
// backend health history and HAProxy's configuration.
health::Sources HealthSources(monitor::Collector& col, monitor::ErrorTracker& errs,
                              monitor::HandshakeTracker& hs, store::DB& db, haproxy::Manager& mgr) {
  health::Sources src;
  src.Snapshot = [&col] { return col.Latest(); };
  src.Errors = [&errs](clock::TimePoint t) { return errs.Snapshot(t); };
  src.Handshakes = [&hs](clock::TimePoint t) { return hs.Snapshot(t); };
  src.LastHealthy = [&db](clock::TimePoint since) {
    return store::LastHealthyPerBackend(db, since);
  };
  src.ConfigPath = [&mgr] { return mgr.ConfigPath(); };
  src.RuntimeWarning = [&mgr] { return mgr.RuntimeWarning(); };
  src.MissingMasterSocket = [&mgr] { return mgr.MissingMasterCLI(); };
  src.HostsOnOwnPorts = [&db] {
    std::vector<health::HostOnOwnPort> out;
    auto hosts = store::ListActiveProxyHosts(db);
    if (!hosts) return out;
    for (const auto& h : *hosts) {
      if (!haproxy::OwnListenerRefusal(h.ListenPort).empty())
        out.push_back({h.ID, h.Name, h.ListenPort});
    }
    return out;
  };
  const auto& p = paths::Get();
  src.HAProxyLog = p.haproxy_log_primary;
  src.HAProxyLogFiles = {p.haproxy_log_primary, p.haproxy_log_secondary, p.haproxy_log_syslog};
  src.SystemdRunDir = p.systemd_run_dir;
  src.ContainerMarker = p.dockerenv;
  return src;
}

// Active bans go back into HAProxy now and after every successful reload.
void KeepBansApplied(monitor::BanManager& bans, haproxy::Manager& mgr) {
  bans.Start();
  mgr.SetReloadHook([b = &bans] { b->ReapplyBans(); });
}

// With HTTPS, the certificate and key, generated self-signed when missing. The operator's own
// certificate is kept even when it has run out; the health report then says so.
void EnsureTLSCertificate(const ServerFlags& f, health::Engine& health) {
  if (!f.HTTPS()) return;
  if (auto st = tlscert::EnsureTLSCert(f.tls_cert, f.tls_key); !st)
    Fatal("Failed to generate TLS certificate: " + st.error().message);
  if (auto end = tlscert::OperatorCertExpiry(f.tls_cert)) {
    health.SetOperatorCert(f.tls_cert, *end);
    health.EvaluateNow(clock::Now());
  }
}

// The web listener (a listener that cannot serve stops the process) and, with HTTPS, the
// redirect listener.
std::unique_ptr<api::WebListeners> StartWebListeners(api::Server& web, const ServerFlags& f) {
  api::WebListenerConfig cfg;
  cfg.addr = f.addr;
  cfg.tlsCert = f.tls_cert;
  cfg.tlsKey = f.tls_key;
  cfg.httpRedirect = f.http_redirect;
  if (f.max_connections > 0) cfg.maxConnections = static_cast<size_t>(f.max_connections);
  api::BuildInfo build{Version(), Commit(), f.source_dir, f.allow_self_update};
  api::Handler h = web.BuildHandler();
  return api::WebListeners::Start(std::move(h), web.BeforeBodyHandler(), cfg, build);
}

// READY=1 to systemd, and the watchdog pings when systemd asks for them. The watchdog follows
// the collector: a sample time that stops moving stops the pings.
void NotifyReady(const safe::StopSignal& stop, monitor::Collector& collector) {
  http::sdNotify("READY=1");
  if (auto period = http::watchdogPeriod()) {
    safe::GoSupervised("sd-watchdog", [p = *period, &stop, &collector] {
      http::watchdogLoop(
          p,
          [&collector]() -> std::optional<std::string> {
            auto snap = collector.Latest();
            if (!snap) return std::nullopt;
            return snap->TimeISO;
          },
          stop);
    });
  }
}

// Returns at the first SIGINT or SIGTERM. Further signals stay blocked and pending: they are
// not acted on.
void WaitForStopSignal(const sigset_t& stop_signals) {
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
}

// The whole stop ends within 15 seconds of the signal (systemd's limit for the unit is 30),
// whatever is in flight: each step below has its share of that bound.
constexpr auto kListenerGrace = 8s;     // running requests answer, from the signal on
constexpr auto kTasksUntil = 12s;       // the tasks have ended, from the signal on
constexpr auto kFlushUntil = 13s;       // the device last-seen times are written
constexpr auto kStoreCloseUntil = 14s;  // a running deploy has let go of the store
// The store's connections still in use are waited for until then; the process ends after.
constexpr auto kStoreDrainedBy = std::chrono::milliseconds(14500);

// No new connections; idle ones close at once, running requests get up to kListenerGrace to
// answer. A handler still running after that is not waited for.
void StopWebListeners(api::WebListeners& listeners) {
  auto done = std::make_shared<safe::StopSignal>();
  api::WebListeners* l = &listeners;
  auto t = StartOrRunHere<std::thread>([l, done] {
    if (!l->Shutdown(kListenerGrace))
      log::Warn("http: requests still running after {} s are cut off", kListenerGrace.count());
    done->Fire();
  });
  if (t.joinable()) t.detach();
  done->WaitFor(kListenerGrace + 1s);
}

// The web object's tasks and the supervised tasks share one bound: past it the stop goes on
// (the flush and the store's close always run), and each set names what is still running.
void DrainTasks(api::Server& web, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  (void)web.WaitTasks(limit);
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  (void)safe::WaitAll(std::max(left, std::chrono::milliseconds(0)));
}

// The soft limit of open descriptors goes up to the hard limit (the connection cap of the web
// listener is derived from it).
void RaiseDescriptorLimit() {
  uint64_t n = http::RaiseDescriptorLimit();
  if (n > 0 && n < 4096) log::Warn("open-file limit is only {}; connections are capped lower", n);
}

// A deploy still running finishes first: the store closes only once no apply holds the lock.
// The caller keeps the lock until the process ends, so no later apply starts. A deploy that
// outlasts `limit` is not waited for: the store stays open and the process ends as after a
// kill (every committed write is on disk; the deploy's own transaction is rolled back at the
// next open).
// The close waits for connections still in use (a request cut off by the listeners' grace)
// until `drained_by` only.
[[nodiscard]] std::unique_lock<std::recursive_timed_mutex> CloseStore(
    store::DB& db, std::chrono::milliseconds limit,
    std::chrono::steady_clock::time_point drained_by) {
  auto applying = api::TryLockApply(limit);
  if (!applying.owns_lock()) {
    log::Warn("shutdown: a deploy still runs; the store is left to the process's end");
    return applying;
  }
  // The runtime socket is not said goodbye to: a command under way could hold it for its
  // whole limit, and the process's end closes the connection as well.
  db.Close(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        drained_by - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0)));
  log::Printf("shutdown: store closed");
  return applying;
}

// The device last-seen times of the last reads: a write can wait SQLite's busy time, so it is
// waited for within `limit` only (it goes on while the process lives).
void FlushDeviceSeen(monitor::DeviceSeenTracker& seen, std::chrono::milliseconds limit) {
  auto done = std::make_shared<safe::StopSignal>();
  auto t = StartOrRunHere<std::thread>([&seen, done] {
    seen.Flush();
    done->Fire();
  });
  if (t.joinable()) t.detach();
  if (done->WaitFor(limit)) {
    log::Printf("shutdown: device last-seen times written");
  } else {
    log::Warn("shutdown: device last-seen times not written within the stop's bound");
  }
}

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point until) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(0));
}

// The log file behind standard error: a new one from 64 MiB on, three earlier ones kept.
constexpr uint64_t kLogFileBytes = 64ull << 20;
constexpr int kLogFileCopies = 3;

// The daily certificate renewer "cert-renewer": first pass after a minute, then every 24 hours,
// renewing what ends within 30 days (or the configured window).
std::unique_ptr<acme::Renewer> StartCertRenewer(store::DB& db, acme::Manager& m, api::Server& web) {
  auto r = acme::NewRenewer(db, m, nullptr, 24h, 30 * 24h);
  // A renewal takes its result over apart from every other change of the certificate, and its
  // record names the new certificate only once HAProxy serves it.
  r->SetCommitLock([] { return api::LockApply(); });
  r->SetInForce(api::certInForce(web));
  safe::GoSupervised("cert-renewer", [p = r.get()] { p->loop(); });
  return r;
}

}  // namespace

int RunServer(ServerFlags f) {
  const sigset_t stop_signals = BlockStopSignals();
  // Started in the background with its output appended to a log file (scripts/run.sh), the
  // service keeps that file bounded itself: one line per request fills a disk in a few days
  // under load, and such a host has no scheduler that would rotate it.
  log::KeepStderrFileBounded(kLogFileBytes, kLogFileCopies);
  RaiseDescriptorLimit();
  http::KeepFreedMemoryForReuse();
  const std::string admin_pass = TakeSecrets(f);
  const std::string db_dir = DirOf(f.db);
  std::unique_ptr<store::DB> db = OpenDatabase(f.db, db_dir);
  SetUpReleaseSource(f);
  safe::StopSignal stop;
  LoadSecretKey(*db, db_dir);
  EnsureFirstAdmin(*db, f.admin_user, admin_pass);
  store::DB& dbr = *db;
  // The connections a burst of requests opened close again once the requests are quiet.
  http::SetBeforeTrim([&dbr] { dbr.CloseIdleConnections(); });
  safe::GoSupervised("housekeeping-prune", [&dbr, &stop] { HousekeepingPrune(dbr, stop); });

  std::unique_ptr<haproxy::Manager> mgr = NewHAProxyManager(f);
  // HAProxy's version decides parts of the rendered file: asking for it now, beside the rest of
  // the start, keeps "haproxy -v" out of the first apply's way.
  // Without a thread for it, the first apply asks.
  if (auto t = StartThread([] { (void)haproxy::DetectVersion(); })) t->detach();
  RecoverInterruptedDeploy(*mgr);
  // The redirect listener runs only with HTTPS: without it, its port is free for a host.
  haproxy::SetAppListenPorts(AppListenPorts(f.addr, f.HTTPS() ? f.http_redirect : ""));
  std::unique_ptr<api::HAProxyControl> control = api::NewManagerControl(*mgr);
  // Live metrics: the hub of /ws/monitoring and the collector sampling HAProxy and the host;
  // backend health history every 30 s, kept 7 days.
  monitor::Hub metrics_hub;
  // The live log: the tailer runs only while someone watches /ws/logs.
  monitor::LogHub log_hub;
  monitor::LogTailer log_tailer(&log_hub);
  log_hub.SetLifecycle([&log_tailer] { log_tailer.Start(); }, [&log_tailer] { log_tailer.Stop(); });
  monitor::Collector collector(mgr.get(), db.get(), &metrics_hub,
                               monitor::MakeCadence(f.stats_interval, f.db_interval));
  collector.Start();
  // Traffic analytics from HAProxy's request log: recent clients (5 minutes), response times
  // (one minute), device rates, server errors and failed TLS handshakes (five minutes).
  monitor::ConnTracker conn_tracker(std::chrono::seconds(300));
  monitor::LatencyTracker latency_tracker(std::chrono::seconds(60), 60);
  monitor::RateTracker rate_tracker;
  monitor::ErrorTracker error_tracker;
  monitor::HandshakeTracker handshake_tracker(4096);
  monitor::LogCollector log_collector(&conn_tracker, &latency_tracker);
  log_collector.SetRateTracker(&rate_tracker);
  log_collector.SetErrorTracker(&error_tracker);
  log_collector.SetHandshakeTracker(&handshake_tracker);
  log_collector.Start();
  monitor::HealthRecorder health_recorder(&collector, db.get());
  health_recorder.Start();
  health::Engine health_engine(
      HealthSources(collector, error_tracker, handshake_tracker, *db, *mgr),
      health::DefaultConfig());
  health_engine.Start();
  EnsureACLFiles();
  const std::vector<http::IPNet> trusted = ParseTrustedProxies(f.trusted_proxies);
  std::unique_ptr<monitor::BanEnforcer> ban_enforcer = monitor::HAProxyBanEnforcer(*mgr);
  auto bans = std::make_unique<monitor::BanManager>(*db, *ban_enforcer, TrustedProxyTexts(trusted));
  std::unique_ptr<geoip::DB> geo = OpenGeoIP(db_dir);
  std::unique_ptr<blocklist::DB> feeds = blocklist::DB::Open(db_dir);
  log_collector.SetBanManager(bans.get());
  // Requests per country and blocklist hits, through the country and feed databases.
  GeoCountries countries(*geo);
  monitor::GeoTracker geo_tracker(db.get(), &countries);
  geo_tracker.RefreshBlocked();
  log_collector.SetGeoTracker(&geo_tracker);
  FeedLists feed_lists(*feeds);
  monitor::BlocklistTracker blocklist_tracker(db.get(), &feed_lists);
  blocklist_tracker.RefreshEnforce();
  blocklist_tracker.Start();
  log_collector.SetBlocklistTracker(&blocklist_tracker);
  monitor::DeviceSeenTracker device_seen(db.get());
  log_collector.SetDeviceSeenTracker(&device_seen);
  if (!f.crowdsec_lapi.empty() && !f.crowdsec_key.empty()) SeedCrowdSec(*db, f);

  std::unique_ptr<api::Server> web = NewWebServer(*db, f, trusted, control.get());
  web->StartUpdatePoller(std::chrono::minutes(30));
  web->SetMonitoring(&collector, &metrics_hub);
  web->SetBanManager(bans.get());
  web->SetGeoIP(geo.get());
  web->SetBlocklist(feeds.get());
  web->SetConnTracker(&conn_tracker);
  web->SetLatencyTracker(&latency_tracker);
  web->SetErrorTracker(&error_tracker);
  web->SetHandshakeTracker(&handshake_tracker);
  web->SetRateTracker(&rate_tracker);
  web->SetDeviceSeenTracker(&device_seen);
  web->SetGeoTracker(&geo_tracker);
  web->SetBlocklistTracker(&blocklist_tracker);
  web->geoRefreshBlocked = [&geo_tracker] { geo_tracker.RefreshBlocked(); };
  web->blocklistRefreshEnforce = [&blocklist_tracker] { blocklist_tracker.RefreshEnforce(); };
  web->SetLogHub(&log_hub);
  web->SetHealthEngine(&health_engine);
  acme::Manager acme_manager(f.cert_dir, "8888");
  web->SetACME(&acme_manager);
  std::unique_ptr<acme::Renewer> renewer = StartCertRenewer(*db, acme_manager, *web);
  web->SetCertExport(certexport::OpenService(paths::Get()));
  auto cs = std::make_unique<crowdsec::Client>();
  web->SetCrowdSec(cs.get());
  ReapplyEnforcement(*db, *cs, *geo, *feeds);
  // No Let's Encrypt request runs yet: one the store holds as running was cut off by the last
  // stop; the first apply then takes the challenge route it needed away.
  api::settleInterruptedCertRequests(*db, api::kRequestRestarted, /*atStart=*/true);
  SyncHAProxyOnce(*web);
  directory::Syncer dir_sync(*db, [w = web.get()] { return w->ResyncHAProxy(); });
  web->SetDirectorySyncer(&dir_sync);
  dir_sync.Start();
  api::StartRolloutWorker(*web);
  api::StartHousekeeping(*web);
  KeepBansApplied(*bans, *mgr);
  geo_tracker.Start();
  GeoMaintenance geo_task(*db, *geo, web->geoRefresh, db_dir,
                          [w = web.get()] { return api::applyGeoState(*w); });
  safe::GoSupervised("geo-maintenance", [&geo_task, &stop] { geo_task.Run(stop); });
  BlocklistMaintenance feed_task(*db, *feeds, db_dir, [m = mgr.get()] { return m->Reload(); });
  safe::GoSupervised("blocklist-maintenance", [&feed_task, &stop] { feed_task.Run(stop); });
  crowdsec::Maintenance cs_task(*db, *cs, *mgr);
  safe::GoSupervised("crowdsec-maintenance", [&cs_task, &stop] { cs_task.Run(stop); });
  // The alert evaluator over the collector's newest snapshot and the handshake tracker.
  std::unique_ptr<alert::Evaluator> alerts = NewAlertEvaluator(*db, collector, handshake_tracker);
  alerts->Start();
  web->SetAlertEvaluator(alerts.get());
  EnsureTLSCertificate(f, health_engine);
  std::unique_ptr<api::WebListeners> listeners = StartWebListeners(*web, f);
  NotifyReady(stop, collector);

  WaitForStopSignal(stop_signals);

  log::Printf("Shutting down...");
  const auto signalled = std::chrono::steady_clock::now();
  http::sdNotify("STOPPING=1");
  // An issuance under way (the admin domain's, a renewal) ends now instead of holding the stop
  // for up to its order limit: its transfers abort and it waits no longer.
  acme_manager.Stop();
  // The renewer too, before the listeners' grace: no pass starts while the web side winds down.
  renewer->Stop();
  StopWebListeners(*listeners);
  dir_sync.Stop();
  web->RequestStop();
  alerts->Stop();
  blocklist_tracker.Stop();
  geo_tracker.Stop();
  bans->Stop();
  health_engine.Stop();
  health_recorder.Stop();
  log_collector.Stop();
  collector.Stop();
  log_tailer.Stop();
  stop.Fire();
  DrainTasks(*web, Left(signalled + kTasksUntil));
  // After the collector's task has ended: the sightings of its last read are written too.
  FlushDeviceSeen(device_seen, Left(signalled + kFlushUntil));
  auto applying = CloseStore(*db, Left(signalled + kStoreCloseUntil), signalled + kStoreDrainedBy);
  // Ends here like any other exit: background tasks that did not drain are not unwound.
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace dodive::app
