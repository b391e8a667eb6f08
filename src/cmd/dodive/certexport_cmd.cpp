// The `cert-export` forced command: other hosts fetch one certificate bundle over SSH.
#include <cstdlib>
#include <iostream>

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
  fs.String(&cert_dir, "cert-dir", "/etc/haproxy/certs",
            "directory containing <cert_name>.pem files");
  fs.String(&audit, "audit", "/var/log/dodi-ve/cert-export.log", "audit log path");
  if (auto code = cli::ParseOrExitCode(fs, args, std::cerr)) return *code == 0 ? 0 : 2;
  if (grant_id.empty()) {
    std::cerr << "cert-export: missing --grant-id (set by authorized_keys forced command)\n";
    return 2;
  }
  std::string client;
  if (const char* c = std::getenv("SSH_CONNECTION")) {
    std::string s = c;
    client = s.substr(0, s.find(' '));
  }
  // The grants store and the exporter are not part of this build yet: every export is refused.
  std::cerr << "cert-export: cert export is globally disabled\n";
  return 1;
}

}  // namespace dodive::app
