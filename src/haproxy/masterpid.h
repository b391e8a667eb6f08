// Where the HAProxy master's pid is written on each layout that runs HAProxy, and whether the
// process a pid names still runs. Inside the haproxy module only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "paths/paths.h"

namespace dodive::haproxy {

// The pid files of the layouts, in the order they are looked at: scripts/run.sh's (and a
// container's), the drop-in's that runs HAProxy as the user haproxy, Debian's unit's.
std::vector<std::string> MasterPidFiles(const paths::Paths& p);

// The pid a pid file names: nothing when there is no file, it cannot be read for want of
// permission, or it is empty. An error when it holds anything but one plain positive pid
// ("kill -USR2 -1" would signal every process of the user, and a number beyond the pid range
// cast down could name a process group), and when a link, a fifo or anything but a small
// regular file stands at its name: the folder may be writable by others (Debian makes
// /run/haproxy the group haproxy's), so it is read without following a link, without blocking
// and bounded.
Result<std::optional<pid_t>> ReadPidFile(const std::string& pidfile);

// Whether the process `pid` has ended: no such process, or one that ended and waits to be
// reaped (state Z). A parent that never reaps, as the first process of some containers, keeps
// a stopped master so for good, and kill(pid, 0) still succeeds on it.
bool ProcessGone(pid_t pid);

// Whether the master may run: one of the pid files names a process that has not ended, or
// none names any.
bool MasterMayRun();

}  // namespace dodive::haproxy
