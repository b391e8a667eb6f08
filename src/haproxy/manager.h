// The one object through which the system changes what HAProxy runs: the deploy (render,
// publish, check, back up, swap in, reload, roll back), plain reloads with the reload hook,
// and the runtime commands and statistics getters over the shared socket client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "deviceca/ca.h"
#include "haproxy/devicecert_files.h"
#include "haproxy/socket.h"
#include "haproxy/workers.h"
#include "store/proxy_hosts.h"

namespace dodive::store {
struct PerfSettings;
}

namespace dodive::haproxy {

struct DeployResult {
  // Device-certificate gate warnings first, then the certificate-list warnings; kept also
  // when the deploy fails after the gate step.
  std::vector<std::string> Warnings;
  // Success, or the first failure of the deploy (every file is back as before then).
  Status status;
  // Set on success when no master CLI answered: the files are in place and HAProxy was
  // reloaded, but that the new worker loaded them is not confirmed (the stats socket alone
  // cannot tell it from the worker of a reload made elsewhere at the same time).
  bool Unconfirmed = false;
  bool ok() const { return status.has_value(); }
};

// How long a reload may take until a new HAProxy worker answers on the runtime socket, and
// how often the reload signal is repeated meanwhile (a master that has only just started or
// reloaded drops a signal it receives too early).
struct ReloadTiming {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds resend{3000};
  int max_resends = 2;
  // How often the sockets are asked meanwhile; each look is one short local exchange (a
  // master busy loading refuses it at once), and the new worker is seen this much sooner.
  std::chrono::milliseconds poll{1};
};

// The master CLI's "show proc": how often the master has (re)loaded a configuration, how many
// of those loads failed, and its workers with the number of reloads each has lived through
// (0 for the workers of the newest load).
struct MasterWorker {
  int64_t Pid = 0;
  int64_t Reloads = 0;
};
struct MasterStatus {
  int64_t Pid = 0;
  int64_t Reloads = 0;
  int64_t FailedReloads = 0;
  std::vector<MasterWorker> Workers;
};
// Nothing when the reply holds no master line.
std::optional<MasterStatus> parseShowProc(std::string_view reply);

// The reload command: signals the HAProxy master process (or asks systemd) to reload. It is
// reached through one process-wide replaceable function value; nullptr restores doReload.
using ReloadFunc = std::function<Status()>;

// Called with the name of each step a deploy reaches ("files-published", "lists-written",
// "lists-promoted", "checked", "config-promoted", "reload-signalled", "reloaded",
// "reload-failed", "restored"): lets tests stop the process at that point. nullptr: none.
// The kind of a configuration check that never ran: HAProxy itself could not be started, so
// nothing about the checked file is known.
inline constexpr const char* kErrCheckNotRun = "check_not_run";
// The kind of a deploy or reload refused before it began because the HAProxy master the pid
// file names is not running (stopped, or killed): nothing was written or signalled.
inline constexpr const char* kErrHAProxyDown = "haproxy_down";
// The kind of a deploy or reload refused because no source names a master of this
// configuration while HAProxy runs (a pid file naming another program, no master CLI
// answering): nothing was signalled, and HAProxy serves what it served.
inline constexpr const char* kErrNotSignalled = "haproxy_not_signalled";

using DeployStepHook = std::function<void(std::string_view step)>;
void SetDeployStepHook(DeployStepHook hook);
void SetReloadFunc(ReloadFunc fn);
Status doReload();

class Manager {
 public:
  Manager(std::string config_path, std::string socket_path, SocketTimeouts socket_timeouts = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- Deploy ---------------------------------------------------------------------------
  DeployResult SyncConfig(const std::vector<store::ProxyHost>& hosts,
                          const store::PerfSettings& perf,
                          const std::vector<deviceca::Revocation>& revocations);
  Result<std::string> GenerateConfig(const std::vector<store::ProxyHost>& hosts,
                                     const store::PerfSettings& perf);
  Result<std::string> CurrentConfig();
  // What a deploy of `hosts` is held to before it replaces anything, writing nothing HAProxy
  // serves from and reloading nothing: the render, HAProxy's check of the configuration with
  // the certificate lists and device-certificate files it names (copies in a folder beside the
  // configuration, removed again) and the bind check of the listen addresses it adds. Errors
  // as SyncConfig's: "config validation failed: <HAProxy's output>" (kind kErrCheckNotRun when
  // HAProxy could not be run), "haproxy reload: HAProxy cannot bind ...", or the render's.
  Status CheckDeploy(const std::vector<store::ProxyHost>& hosts, const store::PerfSettings& perf);
  // "haproxy -c -V -W -f path" (master-worker mode, as HAProxy runs); the error text is
  // HAProxy's own output. When HAProxy could not be
  // run at all (not on the search path, ...) the error has the kind kErrCheckNotRun.
  Status ValidateFile(const std::string& path);
  Status Validate();
  // At start, before the first deploy: puts back the previous files of a deploy that a killed
  // process left half done (see DeployMarker) and removes leftovers of interrupted writes.
  // Returns the number of files put back.
  Result<int> RecoverInterruptedDeploy();
  // The file a deploy writes before it replaces anything, naming the previous files; it is
  // removed once the deploy is committed or undone: "<config>.deploying".
  std::string DeployMarker() const { return config_path_ + ".deploying"; }
  // Asks the serving worker for its server states ahead of the next deploy, while the caller
  // gathers what it deploys (at a thousand servers the answer takes milliseconds). The deploy
  // that follows on the same thread soon after writes that answer to the server-state file
  // instead of asking again; states set at runtime meanwhile are asked again before its reload.
  void StartStateDump();
  // Waits for what the last successful deploy left for after its answer: the backup copies
  // and the archive entry of the previous configuration, and the removal of the marker and
  // of the kept previous files.
  void Settle();

  // --- Reload ---------------------------------------------------------------------------
  // Dumps the server state, signals the reload and waits until a new worker answers; only
  // then drops the socket connection and runs the reload hook.
  Status Reload();
  // Replaces the hook and returns once no call of an earlier one runs any more (a hook for a
  // worker started elsewhere runs on a thread of its own). Must not be called from a hook.
  void SetReloadHook(std::function<void()> hook);
  // Set while the runtime connection could not reach the worker of the last reload (runtime
  // changes then reach a leaving worker, and the reload hook waits until the new one answers):
  // a German text for the health page; empty otherwise.
  std::string RuntimeWarning();
  void SetReloadTiming(ReloadTiming t);
  // The master CLI socket path (empty when none is configured) while HAProxy answers on its
  // stats socket but no master CLI answers there (HAProxy started without -S, or with another
  // path): reloads can then not be confirmed. Nothing while it answers or HAProxy does not run.
  // Judged over several asks spread over about a second, never on a reload of this process:
  // while one is under way the previous verdict stands.
  std::optional<std::string> MissingMasterCLI();
  void ResetSocket();
  void Close();

  const std::string& ConfigPath() const { return config_path_; }
  const std::string& SocketPath() const { return socket_path_; }

  // --- Runtime commands (one command each over the socket client) -----------------------
  Status BanIP(std::string_view address);
  Status UnbanIP(std::string_view address);
  Status AddACLEntry(std::string_view path, std::string_view value);
  Status DelACLEntry(std::string_view path, std::string_view value);
  // The serving worker's runtime entries of an ACL file ("show acl"), an entry added twice
  // listed twice.
  Result<std::vector<std::string>> ACLEntries(std::string_view path);
  // Whether the serving worker's ACL holds an entry of exactly this text ("get acl").
  Result<bool> ACLHolds(std::string_view path, std::string_view value);
  // The state is also kept here and set again on every new worker (a reload or restart of
  // HAProxy, made here or elsewhere, starts every server ready).
  Status SetServerState(std::string_view backend, std::string_view server, std::string_view state);
  Status SetServerWeight(std::string_view backend, std::string_view server, int64_t weight);

  // --- Statistics -----------------------------------------------------------------------
  Result<FullStats> GetFullStats();
  Result<Stats> GetStats();
  Result<std::vector<BackendServerStatus>> GetBackendStatus();
  Result<HAProxyInfo> GetInfo();
  Result<std::vector<Session>> GetSessions();
  // The ports HAProxy listens on, or nothing when the socket command fails. Where HAProxy has
  // no "show bind" (2.6), the kernel's listening sockets held by the workers of the master
  // behind the runtime socket (WorkerWatch), nothing when those cannot be told; another
  // HAProxy on the machine, or any program named haproxy, is not counted.
  std::optional<std::set<std::string>> GetBoundPorts();
  // The TCP ports whose every listening socket in the kernel's table belongs to the driven
  // HAProxy (its workers and their master, told apart by WorkerWatch and their open socket
  // descriptors): a port another program, a second HAProxy included, also listens on is not
  // among them. Nothing when the workers cannot be told.
  std::optional<std::set<std::string>> OwnListenPorts();

 private:
  Status aclOp(std::string_view op, std::string_view path, std::string_view value,
               bool cidr_allowed);
  // Sends the command to the serving worker (the runtime connection follows the newest one).
  Result<std::string> sendToServing(const Result<std::string>& command);
  Status sendChange(const Result<std::string>& command);
  // The pid of the newest worker: the master CLI's worker of the fewest reloads, or without
  // the master CLI (`fresh` true) the worker a fresh connection reaches; 0 when none tells.
  int64_t newestWorker(bool fresh);
  // Renews the runtime connection until the newest worker holds it, for up to `limit`; false
  // when it does not get there (or the newest worker is unknown). A reload HAProxy made without
  // this process (systemctl reload) leaves the connection on the leaving worker otherwise.
  // A worker other than the one last followed to (a reload made elsewhere) gets the reload
  // hook, run apart from the caller (`hook_on_move`, and not during this process's reload).
  bool followNewestWorker(bool fresh, std::chrono::milliseconds limit, bool hook_on_move = true);
  void hookForNewWorker(int64_t pid);
  // What a new worker gets once the runtime connection holds it: the server states set at
  // runtime, then the reload hook.
  void onNewWorker();
  // Sets the server states noted in forced_states_ again (a new worker starts with every
  // server ready); a server the configuration no longer has is forgotten.
  void reapplyServerStates();
  // Notes a state set at runtime; returns its generation.
  uint64_t rememberServerState(std::string_view backend, std::string_view server,
                               std::string_view state);
  // The first states this process reads: maintenance and drain forced before it started (by
  // an earlier run) are noted as if set here.
  void seedServerStates(std::string_view dump);
  // The same for readers, at most once a second and only with the master CLI.
  void followForRead();
  // After a reload whose connection stayed on the leaving worker: keeps trying until the new
  // worker holds the connection, then runs the reload hook and clears the warning.
  void rehookWhenFollowed(int64_t pid);
  // Whether the master this service drives runs (FindMaster: the master CLI that answers names
  // it; else a pid file that names a running HAProxy on this configuration): an error of kind
  // kErrHAProxyDown when it has ended (no master CLI answers, and the pid files name ended
  // processes, or other programs while no worker answers), of kind kErrNotSignalled when the pid
  // files name other programs while HAProxy runs; Ok when it may run, with `found` set to the
  // master's pid when it is known (0 otherwise).
  Status masterRunning(pid_t* found = nullptr);
  // Ok while the master `watched` runs; once it has ended, what the pid files say (a master
  // started anew meanwhile becomes the watched one), or the refusal of kind kErrHAProxyDown.
  Status stillRunning(pid_t& watched);
  // The reload under locks the caller already holds. `dump_state` false: the caller has
  // just written the server-state file itself.
  Status reloadLocked(bool dump_state = true);
  // Writes "show servers state" of the serving worker to the server-state file, which the
  // next worker reads at its start to keep the servers' states (maintenance, drain, weight).
  void dumpServerState();
  // "show servers state" of the serving worker; nothing when it does not answer with one.
  std::optional<std::string> readServerState();
  void writeServerState(const std::string& states);
  // Keeps `previous` in the archive under the time of its deploy, `at`.
  void archiveConfig(const std::string& previous, clock::TimePoint at);
  // The pid of the worker answering on a fresh connection within `limit`, 0 when none answers.
  int64_t workerPid(std::chrono::milliseconds limit);
  // The master CLI's process list, nothing when the master CLI does not answer (not
  // configured, not reachable, or the master is busy loading a configuration).
  std::optional<MasterStatus> masterStatus();
  // The master's process list once it answers, asked until `until`: a master that does not
  // answer is loading a configuration. Nothing when no master CLI is configured or none
  // answered in time.
  // Ends early, without one, once the master `watched` has ended (see stillRunning).
  std::optional<MasterStatus> awaitMasterStatus(std::chrono::steady_clock::time_point until,
                                                pid_t& watched);

  std::string config_path_;
  std::string socket_path_;
  std::mutex mu_;  // the deploy lock
  SocketClient socket_client_;
  // The workers of the master behind the runtime socket: whose listening ports are HAProxy's.
  WorkerWatch workers_;
  std::mutex hook_mu_;
  std::function<void()> on_reload_;
  // Calls of the hook under way (guarded by hook_mu_); SetReloadHook waits until none runs.
  int hooks_running_ = 0;
  std::condition_variable hook_idle_;
  std::mutex reload_mu_;  // the reload lock
  // Whether the last successful reload was told by the stats socket alone (guarded by
  // reload_mu_).
  bool unconfirmed_ = false;
  std::mutex timing_mu_;
  ReloadTiming timing_;
  // Counts the server states and weights set at runtime, so that a deploy sees one set after
  // its server-state dump.
  std::atomic<uint64_t> server_changes_{0};
  // The server states set at runtime (backend, server), each with the generation of its last
  // change; "ready" kept too, so that a state re-applied meanwhile is corrected.
  struct ForcedState {
    std::string state;
    uint64_t gen = 0;
  };
  std::mutex states_mu_;
  std::map<std::pair<std::string, std::string>, ForcedState> forced_states_;
  uint64_t states_gen_ = 0;
  bool states_seeded_ = false;
  // The answer StartStateDump asked for, with the count of runtime changes before it was
  // asked, the thread that asked and when.
  struct EarlyStates {
    std::future<std::optional<std::string>> reply;
    uint64_t changes = 0;
    std::thread::id owner;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex early_mu_;
  EarlyStates early_;
  // The work of the last successful deploy after its answer (see Settle); joined before the
  // next deploy or recovery touches the files (under the deploy lock), and at destruction.
  std::jthread afterwork_;
  std::atomic<int64_t> read_followed_{0};  // steady-clock ticks of the last followForRead
  std::mutex warn_mu_;
  std::string runtime_warning_;
  // The wait for the new worker after a reload whose connection did not follow (see
  // rehookWhenFollowed); replaced by the next such reload, stopped at destruction.
  std::jthread rehook_;
  std::atomic<int64_t> followed_pid_{0};    // the worker the connection was last seen on
  std::atomic<bool> reloading_{false};      // this process's reload is under way
  std::atomic<uint64_t> reloads_begun_{0};  // reloads this process has begun
  // The last verdict of MissingMasterCLI, which stands while a reload tells nothing new.
  std::mutex cli_judge_mu_;
  std::optional<std::string> cli_missing_;
  std::mutex moved_mu_;
  bool moved_hook_running_ = false;  // guarded by moved_mu_, as the next one
  bool moved_hook_again_ = false;
  std::jthread moved_hook_;  // the reload hook for a worker of a reload made elsewhere
};

// True when the first line of the trimmed reply is made of digits only (the version line of
// "show servers state").
bool looksLikeServerState(std::string_view reply);

// Runs the deploy-step hook, if one is set.
void deployStep(std::string_view step);

}  // namespace dodive::haproxy
