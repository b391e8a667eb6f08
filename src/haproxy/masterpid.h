// Which HAProxy master this service drives, and whether it runs: the master that answers on a
// master CLI of the layouts names itself; only when none answers do the pid files speak, and
// then only for a process that runs this configuration. Inside the haproxy module only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "haproxy/manager.h"
#include "haproxy/socket.h"
#include "paths/paths.h"

namespace dodive::haproxy {

// The pid files of the layouts, in the order they are looked at: scripts/run.sh's (and a
// container's), the drop-in's that runs HAProxy as the user haproxy, Debian's unit's.
std::vector<std::string> MasterPidFiles(const paths::Paths& p);

// The master CLI sockets of the layouts, in the order they are asked: the configured one
// (scripts/run.sh's and Debian's unit's), then the drop-in's in HAProxy's own folder (a master
// run as the user haproxy cannot make its socket in /run).
std::vector<std::string> MasterSockets(const paths::Paths& p);

// The pid a pid file names: nothing when there is no file, it cannot be read for want of
// permission, or it is empty. An error (a German text that names the file) when it holds
// anything but one plain positive pid ("kill -USR2 -1" would signal every process of the user,
// and a number beyond the pid range cast down could name a process group), and when a link, a
// fifo or anything but a small regular file stands at its name: the folder may be writable by
// others (Debian makes /run/haproxy the group haproxy's), so it is read without following a
// link, without blocking and bounded.
Result<std::optional<pid_t>> ReadPidFile(const std::string& pidfile);

// Whether the process `pid` has ended: no such process, or one that ended and waits to be
// reaped (state Z). A parent that never reaps, as the first process of some containers, keeps
// a stopped master so for good, and kill(pid, 0) still succeeds on it.
bool ProcessGone(pid_t pid);

// Whether the master may run: one of the pid files names a process that has not ended, or
// none names any.
bool MasterMayRun();

// A master that answered on its CLI: the socket, its process list and the user it runs as.
struct AnsweringMaster {
  std::string socket;
  MasterStatus status;
  std::optional<uint32_t> uid;
};
// The first master CLI of MasterSockets that answers with a whole process list, asked with the
// limits `t`. Nothing when none does; `notes` then gets, in German, why each did not, and
// `silent` is set when a socket file is there but gave no answer at all (a master re-executing
// for a reload refuses connections for a moment).
std::optional<AnsweringMaster> AskMasterCLIs(const SocketTimeouts& t,
                                             std::vector<std::string>* notes = nullptr,
                                             bool* silent = nullptr);

// The master CLI socket the health page names when none answers: the drop-in's while its pid
// file names a running process and the master pid file none, else the configured one.
std::string ExpectedMasterSocket();

// Whether a worker answers on the stats socket at once: a stopped HAProxy leaves the socket
// file, and nothing takes a connection there.
bool WorkerAnswers(const std::string& stats_socket);

// What the running process `pid` is, by its binary and its command line.
enum class MasterKind {
  kThisConfig,  // the HAProxy binary, started with "-f" on the configuration asked about
  kOther,       // another program, or HAProxy on another configuration
  kUnseen,      // another user's process that this one may not look into
};
// `what` gets, for kOther, a German description ("der /usr/bin/sleep ausführt, nicht HAProxy").
MasterKind KindOfProcess(pid_t pid, const std::string& config, std::string* what = nullptr);

// The master this service drives, as FindMaster found it.
struct MasterFound {
  pid_t pid = 0;        // 0: no source names one (nothing tells)
  std::string cli;      // the master CLI it answered on; empty when a pid file named it
  std::string pidfile;  // the pid file that named it, when no master CLI answered
  bool seen = true;     // false: another user's process, not looked into
  // With pid 0: why each pid file that is there named no master (German).
  std::vector<std::string> passed;
};
// With `ask_cli`, the master CLIs first: the one that answers names the master, and no pid file
// is read. Otherwise (or when none answers) the pid files in turn: the first that names a running
// HAProxy on `config` names it; a file that names nothing usable (a link, a fifo, no pid, an
// ended process, another program) is passed over, and named in the log when another file names
// the master. When no file does, but one names an ended process or another program: an error of
// kind kErrHAProxyDown ("HAProxy läuft nicht: ...") when no worker answers on `stats_socket`
// either, else one of kind kErrNotSignalled ("HAProxy läuft, aber ..."); both German to their
// end. Ok with pid 0 when nothing tells.
Result<MasterFound> FindMaster(const std::string& config, const std::string& stats_socket,
                               bool ask_cli);

// Sends SIGUSR2 to the master `m` found by a pid file, once more checked to run `config`. The
// refusal is German and of kind kErrNotSignalled, or kErrHAProxyDown when it has ended.
Status SignalFoundMaster(const MasterFound& m, const std::string& config);

}  // namespace dodive::haproxy
