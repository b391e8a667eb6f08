// The long-running server: start-up in its fixed order, then shutdown in reverse.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "api/ipnet.h"
#include "api/notify.h"
#include "api/server.h"
#include "api/web_listeners.h"
#include "auth/auth.h"
#include "clock/clock.h"
#include "cmd/dodive/app.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "safe/safe.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/device_usage.h"
#include "store/enrollments.h"
#include "store/restore.h"
#include "store/rollout.h"
#include "store/secretkey.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"
#include "tlscert/tlscert.h"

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

// The process-wide enforcement switches from the stored settings, before the first render; a
// switch is set only when its settings could be read.
void ApplyEnforcementSwitches(store::DB& db) {
  if (auto b = store::GetBanSettings(db)) haproxy::SetBanEnforce(b->Enabled);
  if (auto v = store::GetSetting(db, "device_cert_ca_names"))
    haproxy::SetDeviceCertCANames(*v != "0");
  if (auto g = store::GetGeoSettings(db)) haproxy::SetGeoBlockEnforce(g->Enabled);
  if (auto b = store::GetBlocklistSettings(db)) haproxy::SetBlocklistEnforce(b->Enforce);
  if (auto c = store::GetCrowdSecSettings(db)) haproxy::SetCrowdSecEnforce(c->Enabled);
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

int RunServer(ServerFlags f) {
  // SIGINT and SIGTERM are taken by the main task alone: blocked before the first background
  // task starts (threads inherit the mask), then waited for with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Secrets may come from the environment so they need not show in the process list; the
  // variables are removed in every case.
  const std::string admin_pass = TakeSecret(f.admin_pass, kEnvAdminPass);
  f.admin_pass.clear();
  f.metrics_token = TakeSecret(f.metrics_token, kEnvMetricsToken);
  f.crowdsec_key = TakeSecret(f.crowdsec_key, kEnvCrowdSecKey);

  const std::string db_dir = DirOf(f.db);
  {
    std::error_code ec;
    bool existed = std::filesystem::is_directory(db_dir, ec);
    std::filesystem::create_directories(db_dir, ec);
    if (ec) Fatal("create db dir: " + ec.message());
    if (!existed) ::chmod(db_dir.c_str(), 0755);
  }

  auto opened = store::DB::Open(f.db);
  if (!opened) Fatal("open db: " + opened.error().message);
  std::unique_ptr<store::DB> db = std::move(*opened);

  {
    std::string vpath = db_dir + "/.schema-version";
    std::ofstream out(vpath, std::ios::trunc);
    if (out) out << store::SchemaVersion(*db) << "\n";
    out.close();
    ::chmod(vpath.c_str(), 0644);
  }

  safe::StopSignal stop;

  auto box = store::LoadSecretBox(*db, db_dir + "/secret.key");
  if (!box) Fatal("load secret key: " + box.error().message);
  db->Secret = *box;
  if (auto st = store::ReEncryptPlaintextTOTP(*db); !st)
    log::Warn("re-encrypt TOTP secrets: {}", st.error().message);

  if (!admin_pass.empty()) {
    if (auto st = EnsureAdmin(*db, f.admin_user, admin_pass); !st)
      Fatal("create admin: " + st.error().message);
  } else {
    auto n = store::CountUsers(*db);
    if (!n || *n == 0)
      Fatal("No users in database. Set --admin-pass to create the initial admin user.");
  }

  store::DB& dbr = *db;
  safe::GoSupervised("housekeeping-prune", [&dbr, &stop] { HousekeepingPrune(dbr, stop); });

  std::vector<api::IPNet> trusted;
  for (const auto& n : ParseTrustedProxies(f.trusted_proxies)) {
    if (auto net = api::IPNet::Parse(n.String())) trusted.push_back(*net);
  }

  if (!f.crowdsec_lapi.empty() && !f.crowdsec_key.empty()) SeedCrowdSec(*db, f);

  api::Server::Options web_opts;
  web_opts.db = db.get();
  web_opts.trustedProxies = trusted;
  web_opts.version = Version();
  web_opts.commit = Commit();
  web_opts.sourceDir = f.source_dir;
  web_opts.allowSelfUpdate = f.allow_self_update;
  std::unique_ptr<api::Server> web = api::Server::New(std::move(web_opts));
  web->SetMetricsToken(f.metrics_token);
  if (f.HTTPS()) web->SetTLSCertPath(f.tls_cert);
  web->SetAdminBackend("127.0.0.1", f.addr, f.HTTPS());

  ApplyEnforcementSwitches(*db);

  if (f.HTTPS()) {
    if (auto st = tlscert::EnsureTLSCert(f.tls_cert, f.tls_key); !st)
      Fatal("Failed to generate TLS certificate: " + st.error().message);
  }

  // The web listener (a listener that cannot serve stops the process) and, with HTTPS, the
  // redirect listener.
  api::WebListenerConfig listen_cfg;
  listen_cfg.addr = f.addr;
  listen_cfg.tlsCert = f.tls_cert;
  listen_cfg.tlsKey = f.tls_key;
  listen_cfg.httpRedirect = f.http_redirect;
  api::BuildInfo build{Version(), Commit(), f.source_dir, f.allow_self_update};
  auto listeners = api::WebListeners::Start(web->BuildHandler(), listen_cfg, build);

  api::sdNotify("READY=1");
  if (auto period = api::watchdogPeriod()) {
    // Without a metrics collector in this build there is no snapshot to follow: every tick
    // counts as fresh, so the watchdog watches the process itself.
    safe::GoSupervised("sd-watchdog", [p = *period, &stop] {
      api::watchdogLoop(
          p, [] { return std::optional<std::string>(textfmt::FormatValueUTC(clock::Now())); },
          stop);
    });
  }

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // Further signals stay blocked and pending: they are not acted on.

  log::Printf("Shutting down...");
  api::sdNotify("STOPPING=1");

  // Open requests get up to 10 seconds; the result is not waited for beyond that.
  {
    auto done = std::make_shared<safe::StopSignal>();
    api::WebListeners* l = listeners.get();
    std::thread([l, done] {
      l->Shutdown();
      done->Fire();
    }).detach();
    done->WaitFor(10s);
  }
  web->Stop();
  stop.Fire();
  safe::WaitAll(5s);
  db->Close();
  // Ends here like any other exit: background tasks that did not drain are not unwound.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace dodive::app
