// The `cert-export` forced command: other hosts fetch one certificate bundle over SSH.
// Standard output carries only the bundle; every message goes to standard error.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "certexport/exporter.h"
#include "certexport/grants.h"
#include "cli/flags.h"
#include "cmd/dodive/app.h"

namespace dodive::app {

int RunCertExport(const std::vector<std::string>& args) {
  std::string grant_id, store_path, cert_dir, audit;
  cli::FlagSet fs("cert-export");
  fs.String(&grant_id, "grant-id", "",
            "grant id (set by authorized_keys forced command — do not supply manually)");
  fs.String(&store_path, "store", "/var/lib/dodi-ve/certexport/grants.json",
            "path to grants JSON store");
  fs.String(&cert_dir, "cert-dir", certexport::kDefaultCertDir,
            "directory containing <cert_name>.pem files");
  fs.String(&audit, "audit", "/var/log/dodi-ve/cert-export.log", "audit log path");
  if (auto code = cli::ParseOrExitCode(fs, args, std::cerr)) return *code == 0 ? 0 : 2;
  if (grant_id.empty()) {
    std::cerr << "cert-export: missing --grant-id (set by authorized_keys forced command)\n";
    return 2;
  }
  auto store = certexport::NewJSONStore(store_path);
  if (!store) {
    std::cerr << "cert-export: open store: " << store.error().message << "\n";
    return 1;
  }
  // The first white-space separated field of "client-ip client-port server-ip server-port".
  std::string client;
  if (const char* c = std::getenv("SSH_CONNECTION")) std::istringstream(c) >> client;

  // A client that hangs up early must end in a write error with its audit line, not in a
  // silent death by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  certexport::FileAudit recorder(audit);
  certexport::Exporter exporter(**store, recorder, cert_dir);
  if (auto st = exporter.Export(client, grant_id, std::cout); !st) {
    std::cerr << "cert-export: " << st.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace dodive::app
