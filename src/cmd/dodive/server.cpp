// The long-running server: start-up in its fixed order, then shutdown in reverse.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/dodive/app.h"
#include "log/log.h"

namespace dodive::app {

namespace {

[[noreturn]] void Fatal(const std::string& msg) {
  log::Line(msg);
  std::exit(1);
}

}  // namespace

int RunServer(ServerFlags f) {
  f.admin_pass = TakeSecret(f.admin_pass, kEnvAdminPass);
  f.metrics_token = TakeSecret(f.metrics_token, kEnvMetricsToken);
  f.crowdsec_key = TakeSecret(f.crowdsec_key, kEnvCrowdSecKey);

  const std::string db_dir = DirOf(f.db);
  std::error_code ec;
  std::filesystem::create_directories(db_dir, ec);
  if (ec) Fatal("create db dir: " + ec.message());
  ::chmod(db_dir.c_str(), 0755);

  Fatal("open db: the store is not part of this build yet");
}

int RunBackup(const std::vector<std::string>&) {
  std::fprintf(stderr, "backup: not part of this build yet\n");
  return 1;
}
int RunRestore(const std::vector<std::string>&) {
  std::fprintf(stderr, "restore: not part of this build yet\n");
  return 1;
}
int RunCertExport(const std::vector<std::string>&) {
  std::fprintf(stderr, "cert-export: not part of this build yet\n");
  return 1;
}

}  // namespace dodive::app
