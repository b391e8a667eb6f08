#include "haproxy/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "exec/exec.h"
#include "haproxy/filewriter.h"
#include "haproxy/layout.h"
#include "log/log.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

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

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Signals the master process named by the pid file. Only a plain positive pid is accepted:
// "kill -USR2 -1" would signal every process of the user.
Status SignalMaster() {
  const std::string& pidfile = paths::Get().haproxy_master_pid;
  std::ifstream f(pidfile);
  std::stringstream ss;
  if (f) ss << f.rdbuf();
  std::string pid(textfmt::TrimSpace(ss.str()));
  if (!f || pid.empty()) {
    return Errf("haproxy master pid file {}: not readable or empty", pidfile);
  }
  bool digits =
      pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos && pid[0] != '0';
  if (!digits)
    return Errf("haproxy master pid file {}: invalid pid {}", pidfile, textfmt::Quote(pid));
  auto out = exec::Run({"kill", "-USR2", pid}, {.timeout = std::chrono::seconds(10)});
  if (!out) return Errf("kill USR2 master pid {}: {}", pid, out.error().message);
  if (!out->Ok())
    return Errf("kill USR2 master pid {}: {}", pid, textfmt::TrimSpace(out->Combined()));
  return Ok();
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

Manager::Manager(std::string config_path, std::string socket_path, SocketTimeouts socket_timeouts)
    : config_path_(std::move(config_path)),
      socket_path_(std::move(socket_path)),
      socket_client_(socket_path_, socket_timeouts) {}

Status Manager::ValidateFile(const std::string& path) {
  auto out = exec::Run({"haproxy", "-c", "-V", "-f", path}, {.timeout = std::chrono::minutes(2)});
  if (!out) return Err(out.error().message);
  if (!out->Ok()) return Err(std::string(textfmt::TrimSpace(out->Combined())));
  return Ok();
}

Status Manager::Validate() {
  return ValidateFile(config_path_);
}

void Manager::SetReloadHook(std::function<void()> hook) {
  std::lock_guard l(hook_mu_);
  on_reload_ = std::move(hook);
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

int64_t Manager::workerPid() {
  SocketTimeouts t;
  t.dial = std::chrono::seconds(1);
  t.oneshot = std::chrono::seconds(2);
  auto r = SendCommand(socket_path_, "show info", t);
  if (!r) return 0;
  return parseInfo(*r).Pid;
}

void Manager::dumpServerState() {
  auto reply = socket_client_.Send("show servers state");
  if (!reply || !looksLikeServerState(*reply)) return;
  const std::string path = CurrentLayout().server_state_file;
  if (auto s = WriteFileWithPerms(path, *reply, 0640); !s) {
    log::Printf("server state: could not write {}: {}", path, s.error().message);
  }
}

Status Manager::reloadLocked() {
  dumpServerState();
  ReloadTiming timing;
  {
    std::lock_guard l(timing_mu_);
    timing = timing_;
  }
  // The worker serving now, asked on a fresh connection: the shared one may still be held by
  // a worker that an earlier reload already replaced.
  const int64_t before = workerPid();
  DODIVE_TRY(RunReloadFunc());
  deployStep("reload-signalled");

  // The reload counts only once a new worker answers. A master that has just started or
  // reloaded can drop the signal, so it is repeated while waiting.
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timing.timeout;
  auto next_signal = start + timing.resend;
  int64_t now_pid = 0;
  int resends = 0;
  for (;;) {
    now_pid = workerPid();
    if (now_pid != 0 && now_pid != before) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (now_pid != 0) {
        return Errf(
            "HAProxy kept its previous worker (pid {}) for {}: the new configuration was not "
            "loaded",
            now_pid, textfmt::FormatDuration(timing.timeout));
      }
      return Errf("no HAProxy worker answered on {} within {} after the reload", socket_path_,
                  textfmt::FormatDuration(timing.timeout));
    }
    // Each attempt pauses the serving worker's listeners for a moment, so only a few.
    if (now >= next_signal && resends < timing.max_resends) {
      resends++;
      (void)RunReloadFunc();
      next_signal = now + timing.resend;
    }
    std::this_thread::sleep_for(timing.poll);
  }

  // Commands from now on must reach the new worker.
  socket_client_.Reset();
  std::function<void()> hook;
  {
    std::lock_guard l(hook_mu_);
    hook = on_reload_;
  }
  if (hook) hook();
  return Ok();
}

}  // namespace dodive::haproxy
