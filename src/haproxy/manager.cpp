#include "haproxy/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include "base/thread.h"
#include "exec/exec.h"
#include "haproxy/filewriter.h"
#include "haproxy/layout.h"
#include "haproxy/masterpid.h"
#include "log/log.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

// Set on a thread while it runs the reload hook right after the runtime connection was put
// on the newest worker: the hook's commands (one per ban) need not look again.
thread_local bool t_followed = false;

// When this thread last found the runtime connection on the newest worker: a run of commands
// (the bans put back at start) looks again only every so often.
thread_local std::chrono::steady_clock::time_point t_followed_at{};
constexpr std::chrono::milliseconds kFollowedFresh{20};

// Runs fn with t_followed set.
void RunFollowed(const std::function<void()>& fn) {
  t_followed = true;
  struct Reset {
    ~Reset() { t_followed = false; }
  } reset;
  fn();
}

// Server admin-state bits of "show servers state": maintenance and drain forced at runtime.
constexpr int64_t kForcedMaint = 0x01;
constexpr int64_t kForcedDrain = 0x08;

std::mutex g_reload_fn_mu;
ReloadFunc g_reload_fn;
std::mutex g_step_mu;
DeployStepHook g_step_hook;

Status RunReloadFunc() {
  ReloadFunc fn;
  {
    std::lock_guard l(g_reload_fn_mu);
    fn = g_reload_fn;
  }
  return fn ? fn() : doReload();
}

// How long after a reload signal a master that answers with its old reload count is taken to
// have dropped the signal: handling it takes the master a few milliseconds, and while it
// loads it does not answer at all.
constexpr std::chrono::milliseconds kMasterIdleResend{250};
// How long one look at the stats socket may take while waiting for the new worker.
constexpr std::chrono::milliseconds kWorkerPoll{100};
// The least pause between looks when only the stats socket can be asked.
constexpr std::chrono::milliseconds kWorkerOnlyPoll{5};

// The master CLI counts as missing only when this many asks in a row, this far apart, find no
// answer.
constexpr int kMasterCLIAsks = 3;
constexpr std::chrono::milliseconds kMasterCLIAskGap{600};

// How long a master CLI socket that refuses connections is asked again for a reload.
constexpr std::chrono::seconds kMasterCLIRetry{3};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The master CLI's process list asked with short limits: a master that is loading does not
// answer, and the caller asks again soon. Nothing when none is configured or none answers.
std::optional<MasterStatus> AskMasterStatus() {
  SocketTimeouts t;
  t.dial = std::chrono::milliseconds(100);
  t.oneshot = std::chrono::milliseconds(200);
  auto m = AskMasterCLIs(t);
  if (!m) return std::nullopt;
  return std::move(m->status);
}

// Whether any master CLI socket file of the layouts is there: one that is stays there while the
// master re-executes itself (it binds the new socket beside it and renames it over).
bool AnyMasterSocket() {
  for (const std::string& path : MasterSockets(paths::Get()))
    if (Exists(path)) return true;
  return false;
}

// How often a wait on HAProxy looks whether its master still runs.
constexpr std::chrono::milliseconds kMasterAliveLook{100};

// Asks the master this service drives to reload. The master that answers on a master CLI of
// the layouts takes the "reload" command itself; while none answers, the master a pid file
// names (one running HAProxy on the configuration) gets SIGUSR2. A master CLI socket that is
// there but silent (the master re-executes itself right after its start or a reload) is asked
// again for a little while. A blanket "pkill -USR2 haproxy" is never sent: it would reload
// every HAProxy on the machine, other instances and test runs included.
Status SignalMaster() {
  const paths::Paths& p = paths::Get();
  SocketTimeouts t;
  t.dial = std::chrono::seconds(1);
  t.oneshot = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kMasterCLIRetry;
  for (;;) {
    std::vector<std::string> notes;
    bool silent = false;
    if (auto m = AskMasterCLIs(t, &notes, &silent)) {
      // The master answers nothing before it re-executes itself and closes the connection.
      if (SendMasterCommand(m->socket, "reload", t)) return Ok();
      silent = true;
      notes.push_back(fmt::format("der Master-Socket {} nahm das Neuladen nicht an", m->socket));
    } else {
      auto found = FindMaster(p.haproxy_cfg, p.haproxy_socket, false);
      if (!found) return std::unexpected(found.error());
      if (found->pid != 0) return SignalFoundMaster(*found, p.haproxy_cfg);
      notes.insert(notes.end(), found->passed.begin(), found->passed.end());
    }
    if (!silent || std::chrono::steady_clock::now() >= until) {
      std::vector<std::string> files = MasterPidFiles(p);
      if (!WorkerAnswers(p.haproxy_socket)) {
        return Err(fmt::format("HAProxy läuft nicht: kein Worker antwortet auf {}; {}{}keine der "
                               "Pid-Dateien {} nennt einen laufenden Master-Prozess; es wurde "
                               "kein Signal gesendet",
                               p.haproxy_socket, fmt::join(notes, "; "), notes.empty() ? "" : "; ",
                               fmt::join(files, ", ")),
                   kErrHAProxyDown);
      }
      return Err(
          fmt::format("{}{}keine der Pid-Dateien {} nennt einen laufenden Master-Prozess; es "
                      "wurde kein Signal gesendet",
                      fmt::join(notes, "; "), notes.empty() ? "" : "; ", fmt::join(files, ", ")),
          kErrNotSignalled);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void SetDeployStepHook(DeployStepHook hook) {
  std::lock_guard l(g_step_mu);
  g_step_hook = std::move(hook);
}

void deployStep(std::string_view step) {
  DeployStepHook hook;
  {
    std::lock_guard l(g_step_mu);
    hook = g_step_hook;
  }
  if (hook) hook(step);
}

void SetReloadFunc(ReloadFunc fn) {
  std::lock_guard l(g_reload_fn_mu);
  g_reload_fn = std::move(fn);
}

Status doReload() {
  const paths::Paths& p = paths::Get();
  // systemd only when it really runs as init; a container (or a host without systemd) has
  // its HAProxy master's pid in the pid file.
  bool container = Exists(p.dockerenv);
  bool systemd = !container && Exists(p.systemd_run_dir) && exec::LookPath("systemctl");
  if (!systemd) return SignalMaster();
  auto out = exec::Run(exec::WithSudo({"systemctl", "reload", "haproxy"}),
                       {.timeout = std::chrono::seconds(60)});
  if (!out) return Errf("systemctl reload haproxy: {}", out.error().message);
  if (!out->Ok()) return Errf("systemctl reload haproxy: {}", textfmt::TrimSpace(out->Combined()));
  return Ok();
}

bool looksLikeServerState(std::string_view reply) {
  std::string t(textfmt::TrimSpace(reply));
  std::string first(textfmt::TrimSpace(std::string_view(t).substr(0, t.find('\n'))));
  return !first.empty() && first.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<MasterStatus> parseShowProc(std::string_view reply) {
  // #<PID>          <type>          <reloads>       <uptime>        <version>
  // 12565           master          2 [failed: 1]   0d00h00m04s     2.6.12
  // # workers
  // 12631           worker          1               0d00h00m03s     2.6.12
  std::optional<MasterStatus> out;
  for (std::string_view line : textfmt::Lines(reply)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> f = textfmt::Fields(line, " \t\r");
    if (f.size() < 3 || f[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (f[1] == "master") {
      MasterStatus m;
      m.Pid = parseInt(f[0]);
      m.Reloads = parseInt(f[2]);
      if (size_t at = line.find("[failed:"); at != std::string_view::npos)
        m.FailedReloads = parseInt(line.substr(at + 8, line.find(']', at) - at - 8));
      out = std::move(m);
    } else if (f[1] == "worker" && out) {
      out->Workers.push_back({parseInt(f[0]), parseInt(f[2])});
    }
  }
  return out;
}

Manager::Manager(std::string config_path, std::string socket_path, SocketTimeouts socket_timeouts)
    : config_path_(std::move(config_path)),
      socket_path_(std::move(socket_path)),
      socket_client_(socket_path_, socket_timeouts),
      workers_(socket_path_) {}

Status Manager::ValidateFile(const std::string& path) {
  // Checked as HAProxy runs it on every layout, in master-worker mode (-W): a configuration with
  // a "program" section loads only so.
  auto out =
      exec::Run({"haproxy", "-c", "-V", "-W", "-f", path}, {.timeout = std::chrono::minutes(2)});
  if (!out) return Err(out.error().message, kErrCheckNotRun);
  if (!out->Ok()) return Err(std::string(textfmt::TrimSpace(out->Combined())));
  return Ok();
}

Status Manager::Validate() {
  return ValidateFile(config_path_);
}

void Manager::SetReloadHook(std::function<void()> hook) {
  std::unique_lock l(hook_mu_);
  on_reload_ = std::move(hook);
  // The owner of an earlier hook may go away once this returns.
  hook_idle_.wait(l, [&] { return hooks_running_ == 0; });
}

void Manager::SetReloadTiming(ReloadTiming t) {
  std::lock_guard l(timing_mu_);
  timing_ = t;
}

void Manager::ResetSocket() {
  socket_client_.Reset();
}

void Manager::Close() {
  socket_client_.Close();
}

Status Manager::Reload() {
  std::lock_guard l(reload_mu_);
  return reloadLocked();
}

int64_t Manager::workerPid(std::chrono::milliseconds limit) {
  SocketTimeouts t;
  t.dial = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(1));
  t.oneshot = limit;
  auto r = SendCommand(socket_path_, "show info", t);
  if (!r) return 0;
  return parseInfo(*r).Pid;
}

std::optional<MasterStatus> Manager::masterStatus() {
  return AskMasterStatus();
}

Status Manager::stillRunning(pid_t& watched) {
  if (watched != 0 && !ProcessGone(watched)) return Ok();
  // Gone, or never known: the pid files may name a master started anew meanwhile (its master
  // CLI is not asked: a master that loads does not answer there).
  auto m = FindMaster(config_path_, socket_path_, false);
  if (!m) return std::unexpected(m.error());
  if (m->pid != 0) {
    watched = m->pid;
    return Ok();
  }
  if (watched != 0) {
    const bool zombie = ::kill(watched, 0) == 0 || errno == EPERM;
    return Err(fmt::format("HAProxy läuft nicht: der Master-Prozess {}, den der Master-Socket "
                           "nannte, {}; es wurde kein Signal gesendet",
                           watched,
                           zombie ? "ist beendet und wartet nur noch als Zombie auf seinen "
                                    "Elternprozess"
                                  : "läuft nicht mehr"),
               kErrHAProxyDown);
  }
  return Ok();
}

std::optional<MasterStatus> Manager::awaitMasterStatus(std::chrono::steady_clock::time_point until,
                                                       pid_t& watched) {
  // No socket file: no master CLI to wait for.
  if (!AnyMasterSocket()) return std::nullopt;
  auto look = std::chrono::steady_clock::now() + kMasterAliveLook;
  for (;;) {
    if (auto m = masterStatus()) return m;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    // A master that ended meanwhile never answers: its socket file stays behind.
    if (now >= look) {
      if (!stillRunning(watched)) return std::nullopt;
      look = now + kMasterAliveLook;
    }
    std::this_thread::sleep_for(kWorkerOnlyPoll);
  }
}

std::optional<std::string> Manager::MissingMasterCLI() {
  using namespace std::chrono_literals;
  const std::string path = ExpectedMasterSocket();
  std::lock_guard judge(cli_judge_mu_);
  if (!path.empty()) {
    // A master that re-executes for a reload refuses connections for a moment: the master CLI
    // counts as missing only when several asks in a row, spread over a while, find no answer,
    // and only outside this process's reloads. One begun meanwhile tells nothing new: the
    // verdict stands as it was.
    const uint64_t begun = reloads_begun_;
    for (int ask = 0; ask < kMasterCLIAsks; ++ask) {
      if (ask > 0) std::this_thread::sleep_for(kMasterCLIAskGap);
      if (reloading_ || reloads_begun_ != begun) return cli_missing_;
      if (masterStatus()) {
        cli_missing_.reset();
        return std::nullopt;
      }
    }
    if (reloading_ || reloads_begun_ != begun) return cli_missing_;
  }
  // HAProxy that does not answer at all is not running (or loading): said elsewhere.
  if (workerPid(500ms) == 0) return std::nullopt;
  cli_missing_ = path;
  return path;
}

std::optional<std::string> Manager::readServerState() {
  (void)followNewestWorker(true, std::chrono::seconds(2));
  auto reply = socket_client_.Send("show servers state");
  if (!reply || !looksLikeServerState(*reply)) return std::nullopt;
  seedServerStates(*reply);
  return std::move(*reply);
}

void Manager::seedServerStates(std::string_view dump) {
  std::lock_guard l(states_mu_);
  if (states_seeded_) return;
  states_seeded_ = true;
  // "<be_id> <be_name> <srv_id> <srv_name> <srv_addr> <srv_op_state> <srv_admin_state> ..."
  for (std::string_view line : textfmt::Lines(dump)) {
    std::vector<std::string_view> f = textfmt::Fields(line, " \t\r");
    if (f.size() < 7 || f[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
    const int64_t admin = parseInt(f[6]);
    const char* state = (admin & kForcedMaint)   ? "maint"
                        : (admin & kForcedDrain) ? "drain"
                                                 : nullptr;
    if (!state) continue;
    // A state set here before this first look stays as set.
    forced_states_.try_emplace({std::string(f[1]), std::string(f[3])},
                               ForcedState{state, ++states_gen_});
  }
}

uint64_t Manager::rememberServerState(std::string_view backend, std::string_view server,
                                      std::string_view state) {
  std::lock_guard l(states_mu_);
  auto& e = forced_states_[{std::string(backend), std::string(server)}];
  e.state = state;
  e.gen = ++states_gen_;
  return e.gen;
}

void Manager::reapplyServerStates() {
  std::vector<std::pair<std::pair<std::string, std::string>, ForcedState>> todo;
  {
    std::lock_guard l(states_mu_);
    for (const auto& [key, st] : forced_states_) {
      if (st.state != "ready") todo.emplace_back(key, st);
    }
  }
  int set = 0;
  for (auto& [key, want] : todo) {
    const auto& [backend, server] = key;
    // A state the page changes meanwhile wins: the current one is sent again until it stays.
    for (int round = 0; round < 3; ++round) {
      auto st = sendChange(buildSetServerStateCmd(backend, server, want.state));
      if (!st) {
        const std::string& why = st.error().message;
        std::lock_guard l(states_mu_);
        auto it = forced_states_.find(key);
        // A server or backend the configuration no longer has keeps no state.
        if (why.starts_with("No such") && it != forced_states_.end() &&
            it->second.gen == want.gen) {
          forced_states_.erase(it);
        } else if (!why.starts_with("No such")) {
          log::Warn("haproxy: server {}/{} not set to {} again on the new worker: {}", backend,
                    server, want.state, why);
        }
        break;
      }
      if (want.state != "ready") ++set;
      std::lock_guard l(states_mu_);
      auto it = forced_states_.find(key);
      if (it == forced_states_.end() || it->second.gen == want.gen) break;
      want = it->second;
    }
  }
  if (set > 0) log::Printf("haproxy: {} server state(s) set again on the new worker", set);
}

void Manager::writeServerState(const std::string& states) {
  const std::string path = CurrentLayout().server_state_file;
  if (auto s = WriteFileWithPerms(path, states, 0640); !s) {
    log::Printf("server state: could not write {}: {}", path, s.error().message);
  }
}

void Manager::dumpServerState() {
  if (auto states = readServerState()) writeServerState(*states);
}

void Manager::StartStateDump() {
  std::lock_guard l(early_mu_);
  early_.changes = server_changes_.load();
  early_.owner = std::this_thread::get_id();
  early_.at = std::chrono::steady_clock::now();
  // An earlier answer nobody took is waited for here (its exchange is already under way).
  early_.reply = AsyncOrDeferred([this] { return readServerState(); });
}

Status Manager::masterRunning(pid_t* found) {
  auto m = FindMaster(config_path_, socket_path_, true);
  if (!m) return std::unexpected(m.error());
  if (found) *found = m->pid;
  return Ok();
}

Status Manager::reloadLocked(bool dump_state) {
  // A stopped HAProxy is told at once, before any wait on the socket it left behind; every
  // wait below ends as soon as this master has ended.
  pid_t watched = 0;
  DODIVE_TRY(masterRunning(&watched));
  reloading_ = true;
  ++reloads_begun_;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{reloading_};
  if (dump_state) dumpServerState();
  ReloadTiming timing;
  {
    std::lock_guard l(timing_mu_);
    timing = timing_;
  }
  // The worker serving now, asked on a fresh connection: the shared one may still be held by
  // a worker that an earlier reload already replaced. With the master CLI, also the master's
  // count of loads, so that a load it refuses is seen at once. Both asked at the same time.
  auto serving = AsyncOrDeferred([this] { return workerPid(std::chrono::seconds(2)); });
  // The count is asked only now, after the files of this reload are in place: a master that
  // answers is not loading, so every load it counts beyond this answer read them. A master that
  // does not answer is loading, perhaps since before they were in place (a reload made
  // elsewhere), and would take this reload's signal into that load: its answer is waited for.
  std::optional<MasterStatus> master_before = masterStatus();
  if (!master_before) {
    master_before = awaitMasterStatus(std::chrono::steady_clock::now() + timing.timeout, watched);
    if (!master_before) DODIVE_TRY(stillRunning(watched));
    if (const std::string cli = ExpectedMasterSocket();
        !master_before && !cli.empty() && AnyMasterSocket()) {
      log::Warn(
          "haproxy reload: the master CLI {} did not answer within {}; the new worker is told "
          "by the stats socket alone",
          cli, textfmt::FormatDuration(timing.timeout));
    }
  }
  const int64_t before = serving.get();
  DODIVE_TRY(RunReloadFunc());
  deployStep("reload-signalled");

  // The reload counts only once a new worker answers. A master that has just started or
  // reloaded can drop the signal, so it is repeated while waiting, until the master shows
  // that it has loaded. With the master CLI, only a worker of a load the master counts beyond
  // its first answer counts (or of a master started since): a worker of an earlier load that
  // answers on the stats socket first serves the files as they were before.
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timing.timeout;
  auto next_signal = start + timing.resend;
  auto next_alive_look = start + kMasterAliveLook;
  auto last_signal = start;
  int64_t now_pid = 0;
  int resends = 0;
  bool master_loaded = false;
  std::vector<int64_t> fresh;  // the workers of the loads after the first answer
  auto loadedSince = [&](const MasterStatus& m) {
    return m.Pid != master_before->Pid || m.Reloads > master_before->Reloads;
  };
  auto freshWorkers = [](const MasterStatus& m) {
    std::vector<int64_t> out;
    for (const auto& w : m.Workers)
      if (w.Reloads == 0) out.push_back(w.Pid);
    return out;
  };
  for (;;) {
    // While the master loads, the serving worker pauses its listeners, the stats socket
    // included: a connection to it would wait. With the master CLI the stats socket is asked
    // once the master lists the new worker.
    if (master_before && !master_loaded) {
      auto m = masterStatus();
      auto now = std::chrono::steady_clock::now();
      // A master busy loading does not answer; one that answers with its old count well
      // after the signal has dropped it, and gets it again without the long wait.
      if (m && !loadedSince(*m) && now - last_signal >= kMasterIdleResend) {
        next_signal = now;
      }
      if (m && loadedSince(*m)) {
        master_loaded = true;
        fresh = freshWorkers(*m);
        // HAProxy 2.6 keeps the previous worker when the new configuration cannot be loaded
        // (a port taken, an address not on this machine) and counts the load as failed.
        bool failed =
            m->Pid == master_before->Pid && m->FailedReloads > master_before->FailedReloads;
        if (failed || fresh.empty()) {
          if (before != 0) {
            return Errf(
                "HAProxy konnte die neue Konfiguration nicht laden und behielt seinen "
                "bisherigen Worker (PID {})",
                before);
          }
          return Errf("HAProxy konnte die neue Konfiguration nicht laden");
        }
      }
    }
    if (!master_before || master_loaded) {
      now_pid = workerPid(kWorkerPoll);
      if (!master_before) {
        if (now_pid != 0 && now_pid != before) break;
      } else if (now_pid != 0) {
        if (std::find(fresh.begin(), fresh.end(), now_pid) != fresh.end()) break;
        // A worker of a still later load (a reload made elsewhere meanwhile) counts as well.
        if (now_pid != before) {
          if (auto m = masterStatus(); m && loadedSince(*m)) {
            auto later = freshWorkers(*m);
            if (std::find(later.begin(), later.end(), now_pid) != later.end()) break;
            if (!later.empty()) fresh = std::move(later);
          }
        }
      }
    }
    auto now = std::chrono::steady_clock::now();
    // A master that ended since the signal loads nothing any more.
    if (now >= next_alive_look) {
      DODIVE_TRY(stillRunning(watched));
      next_alive_look = now + kMasterAliveLook;
    }
    if (now >= deadline) {
      // Without the master CLI the worker serving before is asked once more, with time to
      // answer: a master still busy with a refused load (retrying its binds, longer on a loaded
      // host) pauses the listeners, the stats socket included.
      if (now_pid == 0 && !master_before && before != 0) {
        now_pid = workerPid(std::chrono::seconds(2));
        if (now_pid != 0 && now_pid != before) break;
      }
      // A master that answered all along but never loaded still has its previous worker.
      const int64_t serving = now_pid != 0 ? now_pid : (master_before ? before : 0);
      if (serving != 0) {
        return Errf(
            "HAProxy behielt {} lang seinen bisherigen Worker (PID {}): die neue Konfiguration "
            "wurde nicht geladen",
            textfmt::FormatDuration(timing.timeout), serving);
      }
      return Errf("nach dem Neuladen antwortete {} lang kein HAProxy-Worker auf {}",
                  textfmt::FormatDuration(timing.timeout), socket_path_);
    }
    // Each attempt pauses the serving worker's listeners for a moment, so only a few.
    if (!master_loaded && now >= next_signal && resends < timing.max_resends) {
      resends++;
      (void)RunReloadFunc();
      last_signal = std::chrono::steady_clock::now();
      next_signal = last_signal + timing.resend;
    }
    // Without the master CLI every look is a "show info" to a worker, for up to the whole
    // time-out when the reload fails: not more often than every 5 ms then.
    std::this_thread::sleep_for(master_before ? timing.poll
                                              : std::max(timing.poll, kWorkerOnlyPoll));
  }

  // Without the master CLI the new worker was told by the stats socket alone: a worker of a
  // reload made elsewhere at the same time, with the files as they were, looks the same.
  unconfirmed_ = !master_before.has_value();

  // Commands from now on must reach the new worker. For a moment after the new worker answers,
  // the old one may still take a connection on the shared stats socket, and a runtime change
  // (the hook re-applies the bans) reaches only the worker it was sent to: the client's
  // connection is renewed until the new worker holds it.
  const auto pin_until = std::chrono::steady_clock::now() + timing.timeout;
  for (;;) {
    socket_client_.Reset();
    auto info = socket_client_.Send("show info");
    if (info && parseInfo(*info).Pid == now_pid) break;
    if (std::chrono::steady_clock::now() >= pin_until) {
      // The new configuration is loaded, but runtime changes would reach the leaving worker
      // only: the hook waits until the new worker holds the connection.
      log::Warn(
          "haproxy reload: the stats socket connection did not reach the new worker {}; the "
          "bans are re-applied once it does",
          now_pid);
      rehookWhenFollowed(now_pid);
      return Ok();
    }
    std::this_thread::sleep_for(timing.poll);
  }
  followed_pid_ = now_pid;
  {
    std::lock_guard l(warn_mu_);
    runtime_warning_.clear();
  }
  onNewWorker();
  return Ok();
}

void Manager::onNewWorker() {
  std::function<void()> hook;
  {
    std::lock_guard l(hook_mu_);
    hook = on_reload_;
    ++hooks_running_;
  }
  RunFollowed([&] {
    reapplyServerStates();
    if (hook) hook();
  });
  std::lock_guard l(hook_mu_);
  if (--hooks_running_ == 0) hook_idle_.notify_all();
}

std::string Manager::RuntimeWarning() {
  std::lock_guard l(warn_mu_);
  return runtime_warning_;
}

void Manager::rehookWhenFollowed(int64_t pid) {
  {
    std::lock_guard l(warn_mu_);
    runtime_warning_ = fmt::format(
        "Die Verbindung zur Laufzeit-Schnittstelle von HAProxy erreicht den neuen Prozess (PID "
        "{}) nach dem Neuladen nicht: Laufzeit-Änderungen (Sperren, Serverzustände) erreichen "
        "nur den auslaufenden Prozess. Die Sperren werden erneut gesetzt, sobald der neue "
        "Prozess antwortet.",
        pid);
  }
  // Replaces (and ends) the wait of an earlier reload.
  rehook_ = std::jthread();
  auto started = StartThread<std::jthread>([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      if (followNewestWorker(true, std::chrono::milliseconds(500), false)) break;
      std::unique_lock l(m);
      cv.wait_for(l, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) return;
    }
    if (stop.stop_requested()) return;
    {
      std::lock_guard l(warn_mu_);
      runtime_warning_.clear();
    }
    log::Printf("haproxy reload: the stats socket connection reached the new worker");
    onNewWorker();
  });
  // Without the wait, the next request that reads the runtime follows the new worker.
  if (!started) {
    log::Warn("haproxy reload: waiting for the new worker: {}", started.error().message);
    return;
  }
  rehook_ = std::move(*started);
}

int64_t Manager::newestWorker(bool fresh) {
  if (auto m = masterStatus(); m && !m->Workers.empty()) {
    auto it = std::min_element(
        m->Workers.begin(), m->Workers.end(),
        [](const MasterWorker& a, const MasterWorker& b) { return a.Reloads < b.Reloads; });
    return it->Pid;
  }
  return fresh ? workerPid(kWorkerPoll) : 0;
}

bool Manager::followNewestWorker(bool fresh, std::chrono::milliseconds limit, bool hook_on_move) {
  if (t_followed || std::chrono::steady_clock::now() - t_followed_at < kFollowedFresh) return true;
  const int64_t want = newestWorker(fresh);
  if (want == 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (bool renewed = false;; renewed = true) {
    auto info = socket_client_.Send("show info");
    if (info && parseInfo(*info).Pid == want) {
      if (renewed) log::Printf("haproxy: runtime connection moved to the newest worker {}", want);
      t_followed_at = std::chrono::steady_clock::now();
      const int64_t before = followed_pid_.exchange(want);
      if (hook_on_move && before != 0 && before != want && !reloading_) hookForNewWorker(want);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    socket_client_.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Manager::hookForNewWorker(int64_t pid) {
  std::lock_guard l(moved_mu_);
  log::Printf("haproxy: worker {} was started by a reload made elsewhere; the reload hook runs",
              pid);
  // A hook still running for an earlier worker may have looked at it before this one came:
  // it runs once more when done.
  if (moved_hook_running_) {
    moved_hook_again_ = true;
    return;
  }
  // The caller may hold locks the hook takes (a ban under way): the hook runs apart.
  if (moved_hook_.joinable()) moved_hook_ = std::jthread();
  auto started = StartThread<std::jthread>([this](std::stop_token stop) {
    for (;;) {
      if (!stop.stop_requested()) onNewWorker();
      std::lock_guard m(moved_mu_);
      if (!moved_hook_again_ || stop.stop_requested()) {
        moved_hook_running_ = false;
        return;
      }
      moved_hook_again_ = false;
    }
  });
  if (!started) {
    log::Warn("haproxy: reload hook for worker {}: {}", pid, started.error().message);
    return;
  }
  moved_hook_running_ = true;
  moved_hook_ = std::move(*started);
}

void Manager::followForRead() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = read_followed_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  if (!read_followed_.compare_exchange_strong(last, now)) return;
  (void)followNewestWorker(false, std::chrono::milliseconds(500));
}

}  // namespace dodive::haproxy
