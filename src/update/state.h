// The files shared with the privileged update tool (phase, protocol, automatic-update
// configuration and status) and the preflight's own probe of this host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dodive::update {

// Paths below the data directory.
std::string StateFile();       // update-state.json
std::string LogFile();         // last-update.log
std::string AutoConfigFile();  // autoupdate.json
std::string AutoStatusFile();  // autoupdate-status.json

struct UpdateState {
  std::string phase = "idle";
  std::string version;
  std::string commit;
};
UpdateState ReadUpdateState();
// Writes {"phase":...,"version":"","commit":""} (mode 0644, whole or not at all).
Status WriteUpdatePhase(std::string_view phase);

struct AutoUpdateConfig {
  bool enabled = true;
  std::string windowFrom;
  std::string windowTo;
};
// Defaults (on, no window) for a missing or unreadable file; keys decoded over them.
AutoUpdateConfig ReadAutoUpdateConfig();
// {"enabled":...,"window_from":...,"window_to":...} with empty ends left out, and a line feed.
std::string EncodeAutoUpdateConfig(const AutoUpdateConfig& c);
Status WriteAutoUpdateConfig(const AutoUpdateConfig& c);

struct AutoUpdateStatus {
  std::string result;
  std::string detail;
  std::string checkedAt;
  std::string running;
  std::string available;
};
AutoUpdateStatus ReadAutoUpdateStatus();

// "" or "HH:MM" with hour < 24 and minute < 60.
bool ValidHHMM(std::string_view s);

// The tail of last-update.log: nullopt when it does not exist; at most `max` bytes.
Result<std::optional<std::string>> ReadLogTail(size_t max = 32768);
// Creates the protocol anew with one line.
Status StartLog(std::string_view line);
// Appends to the protocol.
Status AppendLog(std::string_view text);

struct SourceDirResult {
  std::string dir;
  bool ok = false;
  std::string error;
};
// The first of dir, /opt/dodi-ve, /opt/dodi_ve, /root/dodi-ve, /home/*/{dodi-ve,DODI-VE}
// holding .git and src/cmd/dodive.
SourceDirResult FindSourceDir(const std::string& dir);

struct ToolchainResult {
  std::string path;
  bool ok = false;
  std::string error;
  std::string version;
};
// The C++ compiler (with CMake beside it). Only root-owned files that only root can change,
// outside home folders, are ever run; `--version` gets 5 seconds.
ToolchainResult ProbeToolchain();

}  // namespace dodive::update
