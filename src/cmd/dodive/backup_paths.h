// Path flags shared by the `backup` and `restore` subcommands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/dodive/service_account.h"

namespace dodive::cli {
class FlagSet;
}

namespace dodive::app {

struct BackupPaths {
  std::string db;
  std::string cert_dir;
  std::string haproxy;
  std::string crt_list;
  std::string device_ca;
  std::string secret_key;  // set by Resolve: "secret.key" in the directory of db
  std::string grants;      // set by Resolve: "certexport/grants.json" in the directory of db
  void Resolve();
};

void DefineBackupFlags(cli::FlagSet& fs, BackupPaths& p);

// The archive at `path` as root opens it for an offline subcommand (a regular file on a path
// PathForRoot admits; the command, or its child as the account, reads it through the
// descriptor); nothing while this process is not root.
Result<std::optional<int>> OpenArchiveFor(const std::string& path);

// One failure line on standard error: the stage text, a blank and the message.
void Fail(std::string_view stage, std::string_view msg);

}  // namespace dodive::app
