// The long-running server: start-up in its fixed order, then shutdown in reverse.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fstream>
#include "cmd/dodive/app.h"
#include "log/log.h"
#include "store/db.h"
#include "store/restore.h"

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
  Fatal("load secret key: the secret box is not part of this build yet");
}

}  // namespace dodive::app
