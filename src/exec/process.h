// Process helpers for starting privileged units without waiting for them: the self-update
// steps and the CrowdSec setup both start a systemd unit detached from the service, so the
// unit outlives the request (and, for the activation step, this very process).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "exec/exec.h"

namespace dodive::exec {

// The path exists, is no directory and has at least one execute permission bit.
bool IsExecutable(const std::string& path);

// A unit file of that name exists in /etc/systemd/system, /run/systemd/system,
// /lib/systemd/system or /usr/lib/systemd/system, tried in this order (below `root`, which
// tests set; empty in production).
bool UnitFileExists(const std::string& name, const std::string& root = "");

// Starts argv in a new session through `setsid` (`nohup` when setsid cannot be found), with
// standard input, output and error on the null device, and returns at once; a background
// thread reaps the child. A non-zero exit of the command is never reported.
Status StartDetached(const std::vector<std::string>& argv);

// StartDetached that watches the first `grace` of the child's life: when the command ends
// within it with a non-zero status (sudo refusing, an unknown unit), its exit code and
// combined output are returned; when it ends well or is still running, nullopt. Output after
// the grace period is drained and dropped by the reaping thread.
Result<std::optional<Output>> StartDetachedWatched(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds grace);

}  // namespace dodive::exec
