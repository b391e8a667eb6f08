#include "haproxy/masterpid.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "exec/exec.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

// A pid file holds a pid and a line feed; anything much longer is not one.
constexpr size_t kPidFileMax = 64;
// /proc/<pid>/stat of a process with the longest name is far below this.
constexpr size_t kProcStatMax = 4096;
// A master's command line: its options and a few paths.
constexpr size_t kCmdlineMax = 64 * 1024;
// How often a command line that names no file of the configuration is read.
constexpr int kCmdlineLooks = 10;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Why a system call about another process failed, in German.
std::string Why(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return "keine Berechtigung";
    case ESRCH:
    case ENOENT:
      return "der Prozess läuft nicht mehr";
    case ECONNREFUSED:
      return "niemand nimmt Verbindungen an";
    default:
      return std::strerror(err);
  }
}

// Logs that `file` was passed over, once for each reason (a reload asks many times a second).
void PassedOver(const std::string& file, const std::string& why) {
  static std::mutex mu;
  static std::map<std::string, std::string> said;
  {
    std::lock_guard l(mu);
    auto& last = said[file];
    if (last == why) return;
    last = why;
  }
  log::Warn("haproxy master: pid file {} passed over: {}", file, why);
}

// Whether the file at `a` is the file at `b` (by device and inode; by name when either cannot
// be looked at).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool WorkerAnswers(const std::string& stats_socket) {
  if (stats_socket.empty()) return false;
  SocketTimeouts t;
  t.dial = std::chrono::milliseconds(500);
  t.oneshot = std::chrono::seconds(1);
  auto r = SendCommand(stats_socket, "show info", t);
  return r && parseInfo(*r).Pid > 0;
}

std::vector<std::string> MasterPidFiles(const paths::Paths& p) {
  return {p.haproxy_master_pid, p.haproxy_dropin_pid, p.haproxy_debian_pid};
}

std::vector<std::string> MasterSockets(const paths::Paths& p) {
  std::vector<std::string> out;
  if (!p.haproxy_master_socket.empty()) out.push_back(p.haproxy_master_socket);
  if (!p.haproxy_dropin_master_socket.empty() &&
      p.haproxy_dropin_master_socket != p.haproxy_master_socket)
    out.push_back(p.haproxy_dropin_master_socket);
  return out;
}

Result<std::optional<pid_t>> ReadPidFile(const std::string& pidfile) {
  auto text = fsutil::ReadNoFollow(pidfile, kPidFileMax);
  if (!text) {
    const Error& e = text.error();
    if (e.Is(fsutil::kErrLink) || e.Is(fsutil::kErrNotRegular))
      return Err("die Pid-Datei " + e.message);
    if (e.Is(fsutil::kErrTooLarge))
      return Err(fmt::format("die Pid-Datei {} ist größer als {} Bytes", pidfile, kPidFileMax));
    return std::optional<pid_t>();
  }
  std::string pid(textfmt::TrimSpace(*text));
  if (pid.empty()) return std::optional<pid_t>();
  bool digits =
      pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos && pid[0] != '0';
  if (!digits || std::stoll(pid) > std::numeric_limits<pid_t>::max())
    return Err(fmt::format("die Pid-Datei {} enthält keine gültige Prozessnummer ({})", pidfile,
                           textfmt::Quote(pid)));
  return std::optional<pid_t>(static_cast<pid_t>(std::stoll(pid)));
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // "pid (name) state ...": the name may hold blanks and parentheses, the last ")" ends it.
  auto stat = fsutil::ReadNoFollow("/proc/" + std::to_string(pid) + "/stat", kProcStatMax);
  if (!stat) return ::kill(pid, 0) != 0 && errno == ESRCH;  // hidden from this user, or gone
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

bool MasterMayRun() {
  bool named = false;
  for (const auto& file : MasterPidFiles(paths::Get())) {
    auto pid = ReadPidFile(file);
    if (!pid || !*pid) continue;
    named = true;
    if (!ProcessGone(**pid)) return true;
  }
  return !named;
}

std::optional<AnsweringMaster> AskMasterCLIs(const SocketTimeouts& t,
                                             std::vector<std::string>* notes, bool* silent) {
  if (silent) *silent = false;
  for (const std::string& path : MasterSockets(paths::Get())) {
    uint32_t uid = 0;
    auto r = SendMasterCommand(path, "show proc", t, &uid);
    struct stat st {};
    if (!r || textfmt::TrimSpace(*r).empty()) {
      const bool there = ::lstat(path.c_str(), &st) == 0;
      const bool denied = !r && r.error().message.find(std::strerror(EACCES)) != std::string::npos;
      if (there && !denied && silent) *silent = true;
      if (notes) {
        notes->push_back(
            !there   ? fmt::format("den Master-Socket {} gibt es nicht", path)
            : denied ? fmt::format("der Master-Socket {} ist diesem Dienst nicht zugänglich "
                                   "(Zugriff verweigert)",
                                   path)
                     : fmt::format("der Master-Socket {} antwortet nicht", path));
      }
      continue;
    }
    // Only a whole list counts (it ends with the programs section): a reply cut off by the time
    // limit could lack the new worker, and something else answering there is no master.
    auto m = parseShowProc(*r);
    if (m && m->Pid > 0 && r->find("\n# programs") == std::string::npos) {
      if (silent) *silent = true;
      if (notes)
        notes->push_back(fmt::format("der Master-Socket {} antwortete nicht vollständig", path));
      continue;
    }
    if (!m || m->Pid <= 0) {
      if (notes) {
        std::string head(textfmt::TrimSpace(std::string_view(*r).substr(0, 120)));
        head = head.substr(0, head.find('\n'));
        notes->push_back(
            fmt::format("der Master-Socket {} antwortet nicht als HAProxys Master ({})", path,
                        textfmt::Quote(head)));
      }
      continue;
    }
    return AnsweringMaster{path, std::move(*m), uid};
  }
  return std::nullopt;
}

std::string ExpectedMasterSocket() {
  const paths::Paths& p = paths::Get();
  if (p.haproxy_dropin_master_socket.empty() ||
      p.haproxy_dropin_master_socket == p.haproxy_master_socket)
    return p.haproxy_master_socket;
  auto running = [](const std::string& file) {
    auto pid = ReadPidFile(file);
    return pid && *pid && !ProcessGone(**pid);
  };
  if (!running(p.haproxy_master_pid) && running(p.haproxy_dropin_pid))
    return p.haproxy_dropin_master_socket;
  return p.haproxy_master_socket;
}

MasterKind KindOfProcess(pid_t pid, const std::string& config, std::string* what) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // The binary: the HAProxy the checks run ("haproxy -c"), the same file by device and inode,
  // or by path (a binary replaced by a package update shows its old path with " (deleted)").
  const std::string binary = exec::Resolve("haproxy");
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(binary, ec);
  if (ec) real = binary;
  struct stat want {
  }, got{};
  bool same = ::stat(binary.c_str(), &want) == 0 && ::stat((dir + "/exe").c_str(), &got) == 0 &&
              got.st_dev == want.st_dev && got.st_ino == want.st_ino;
  if (!same) {
    char link[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
    if (n < 0) return MasterKind::kUnseen;
    std::string target(link, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    if (target != real.string() && target != binary) {
      if (what) *what = fmt::format("der {} ausführt, nicht HAProxy", target);
      return MasterKind::kOther;
    }
  }
  // The command line: HAProxy on this configuration ("-f <path>", or the files after "--"; a
  // relative one from the process's own folder). A master re-executing itself for a reload
  // rewrites its command line in place: a look that finds no such file is repeated a few times.
  std::vector<std::string> configs;
  for (int look = 0; look < kCmdlineLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto cmdline = fsutil::ReadNoFollow(dir + "/cmdline", kCmdlineMax);
    if (!cmdline) return MasterKind::kUnseen;
    std::vector<std::string> args;
    for (std::string_view rest = *cmdline; !rest.empty();) {
      size_t end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    configs.clear();
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") {
        configs.insert(configs.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       args.end());
        break;
      }
      if (args[i] == "-f" && i + 1 < args.size()) configs.push_back(args[++i]);
    }
    for (const std::string& f : configs) {
      if (!f.empty() && SameFile(f.starts_with("/") ? f : dir + "/cwd/" + f, config))
        return MasterKind::kThisConfig;
    }
  }
  if (what) {
    *what = configs.empty() ? fmt::format("ein HAProxy ohne die Konfiguration {}", config)
                            : fmt::format("ein HAProxy mit der Konfiguration {} statt {}",
                                          Join(configs, ", "), config);
  }
  return MasterKind::kOther;
}

Result<MasterFound> FindMaster(const std::string& config, const std::string& stats_socket,
                               bool ask_cli) {
  std::vector<std::string> cli_notes;
  if (ask_cli) {
    SocketTimeouts t;
    t.dial = std::chrono::milliseconds(100);
    t.oneshot = std::chrono::milliseconds(200);
    // A pid of another pid namespace (HAProxy in a container beside this one) is not known here.
    if (auto m = AskMasterCLIs(t, &cli_notes); m && m->status.Pid > 0 &&
                                               m->status.Pid <= std::numeric_limits<pid_t>::max() &&
                                               !ProcessGone(static_cast<pid_t>(m->status.Pid))) {
      return MasterFound{static_cast<pid_t>(m->status.Pid), m->socket, "", true};
    }
  }
  // Why each file named no master, in German, with the file (and the process) it is about.
  std::vector<std::pair<std::string, std::string>> passed;
  bool ended = false, other = false;
  for (const std::string& file : MasterPidFiles(paths::Get())) {
    auto pid = ReadPidFile(file);
    if (!pid) {
      passed.emplace_back(file, pid.error().message);
      continue;
    }
    if (!*pid) continue;
    const pid_t p = **pid;
    if (ProcessGone(p)) {
      const bool zombie = ::kill(p, 0) == 0 || errno == EPERM;
      passed.emplace_back(file,
                          fmt::format("die Pid-Datei {} nennt den Prozess {}, der {}", file, p,
                                      zombie ? "beendet ist und nur noch als Zombie auf seinen "
                                               "Elternprozess wartet"
                                             : "nicht mehr läuft"));
      ended = true;
      continue;
    }
    std::string what;
    const MasterKind kind = KindOfProcess(p, config, &what);
    if (kind == MasterKind::kOther) {
      passed.emplace_back(file,
                          fmt::format("die Pid-Datei {} nennt den Prozess {}, {}", file, p, what));
      other = true;
      continue;
    }
    for (const auto& [f, why] : passed) PassedOver(f, why);
    return MasterFound{p, "", file, kind == MasterKind::kThisConfig};
  }
  std::vector<std::string> reasons;
  for (const auto& [f, why] : passed) reasons.push_back(why);
  if (!ended && !other) {
    MasterFound none;
    none.passed = std::move(reasons);
    return none;
  }
  // No file names the master, and one names what is not (or no longer) HAProxy's master. A
  // master killed together with its workers is down; a file naming another program says
  // nothing of whether HAProxy runs: its stats socket tells at once.
  if (other && WorkerAnswers(stats_socket)) {
    cli_notes.insert(cli_notes.end(), reasons.begin(), reasons.end());
    return Err(fmt::format("HAProxy läuft, aber keine Quelle nennt seinen Master-Prozess: {}; es "
                           "wurde kein Signal gesendet",
                           Join(cli_notes, "; ")),
               kErrNotSignalled);
  }
  return Err(
      fmt::format("HAProxy läuft nicht: {}; es wurde kein Signal gesendet", Join(reasons, "; ")),
      kErrHAProxyDown);
}

Status SignalFoundMaster(const MasterFound& m, const std::string& config) {
  const std::string named = fmt::format("die Pid-Datei {} nennt den Prozess {}", m.pidfile, m.pid);
  // Looked at once more right before the signal: the pid may have been taken over meanwhile.
  if (ProcessGone(m.pid))
    return Err(fmt::format("HAProxy läuft nicht: {}, der nicht mehr läuft; es wurde kein Signal "
                           "gesendet",
                           named),
               kErrHAProxyDown);
  std::string what;
  switch (KindOfProcess(m.pid, config, &what)) {
    case MasterKind::kThisConfig:
      break;
    case MasterKind::kOther:
      return Err(fmt::format("{}, {}; es wurde kein Signal gesendet", named, what),
                 kErrNotSignalled);
    case MasterKind::kUnseen:
      return Err(fmt::format("{}, den dieser Dienst nicht einsehen kann ({}); es wurde kein "
                             "Signal gesendet",
                             named, Why(EACCES)),
                 kErrNotSignalled);
  }
  if (::kill(m.pid, SIGUSR2) != 0) {
    int e = errno;
    return Err(fmt::format("{}; das Signal zum Neuladen wurde nicht zugestellt: {}", named, Why(e)),
               e == ESRCH ? kErrHAProxyDown : kErrNotSignalled);
  }
  return Ok();
}

}  // namespace dodive::haproxy
