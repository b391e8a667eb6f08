// The long-running server: start-up in its fixed order, then shutdown in reverse.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "auth/auth.h"
#include "cmd/dodive/app.h"
#include "log/log.h"
#include "safe/safe.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/device_usage.h"
#include "store/enrollments.h"
#include "store/restore.h"
#include "store/rollout.h"
#include "store/users.h"
#include "tlscert/tlscert.h"

namespace dodive::app {

using namespace std::chrono_literals;

namespace {

// Logged with the standard prefix; the process ends at once without any stop step.
[[noreturn]] void Fatal(const std::string& msg) {
  log::Line(msg);
  std::exit(1);
}

void Notify(const char* state) { sd_notify(0, state); }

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

}  // namespace

Status CreateAdmin(store::DB& db, const std::string& user, const std::string& pass) {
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

  auto box = secret::Load(db_dir + "/secret.key");
  if (!box) Fatal("load secret key: " + box.error().message);
  db->Secret = *box;
  if (auto st = store::ReEncryptPlaintextTOTP(*db); !st)
    log::Warn("re-encrypt TOTP secrets: {}", st.error().message);

  if (!admin_pass.empty()) {
    if (auto st = EnsureAdmin(*db, f.admin_user, admin_pass); !st)
      Fatal("create admin: " + st.error().message);
  } else {
    auto n = store::CountUsers(*db);
    if (!n || *n == 0) Fatal("No users in database. Set --admin-pass to create the initial admin user.");
  }

  store::DB& dbr = *db;
  safe::GoSupervised("housekeeping-prune", [&dbr, &stop] { HousekeepingPrune(dbr, stop); });

  auto trusted = ParseTrustedProxies(f.trusted_proxies);
  (void)trusted;

  if (f.HTTPS()) {
    if (auto st = tlscert::EnsureTLSCert(f.tls_cert, f.tls_key); !st)
      Fatal("Failed to generate TLS certificate: " + st.error().message);
  }

  Notify("READY=1");

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // Further signals stay blocked and pending: they are not acted on.

  log::Printf("Shutting down...");
  Notify("STOPPING=1");

  stop.Fire();
  safe::WaitAll(5s);
  db->Close();
  return 0;
}

}  // namespace dodive::app
