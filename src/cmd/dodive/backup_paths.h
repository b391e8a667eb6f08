// Path flags shared by the `backup` and `restore` subcommands.
#pragma once

#include <string>
#include <string_view>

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
  void Resolve();
};

void DefineBackupFlags(cli::FlagSet& fs, BackupPaths& p);

// One failure line on standard error: the stage text, a blank and the message.
void Fail(std::string_view stage, std::string_view msg);

}  // namespace dodive::app
