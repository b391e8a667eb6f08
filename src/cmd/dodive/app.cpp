/*
 * Picks what the process does from its first argument: an offline subcommand receives the
 * arguments behind it, and anything else is parsed as server flags.
 */
#include "cmd/dodive/app.h"

#include <cstdio>

namespace dodive::app {

const char* Version() {
  return DODIVE_VERSION;
}
const char* Commit() {
  return DODIVE_COMMIT;
}

int Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "backup") return RunBackup(rest);
    if (args[0] == "restore") return RunRestore(rest);
    if (args[0] == "cert-export") return RunCertExport(rest);
  }
  int code = 0;
  // Parsing sets code when it fails, so a help request ends with 0.
  auto flags = ParseServerFlags(args, &code);
  if (!flags) return code;
  if (flags->version) {
    std::printf("dodi-ve %s (%s)\n", Version(), Commit());
    return 0;
  }
  return RunServer(std::move(*flags));
}

}  // namespace dodive::app
