#include "haproxy/masterpid.h"

#include <signal.h>

#include <cerrno>
#include <limits>

#include "fsutil/fsutil.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

// A pid file holds a pid and a line feed; anything much longer is not one.
constexpr size_t kPidFileMax = 64;
// /proc/<pid>/stat of a process with the longest name is far below this.
constexpr size_t kProcStatMax = 4096;

}  // namespace

std::vector<std::string> MasterPidFiles(const paths::Paths& p) {
  return {p.haproxy_master_pid, p.haproxy_dropin_pid, p.haproxy_debian_pid};
}

Result<std::optional<pid_t>> ReadPidFile(const std::string& pidfile) {
  auto text = fsutil::ReadNoFollow(pidfile, kPidFileMax);
  if (!text) {
    const Error& e = text.error();
    if (e.Is(fsutil::kErrLink) || e.Is(fsutil::kErrNotRegular) || e.Is(fsutil::kErrTooLarge))
      return Errf("haproxy master pid file: {}", e.message);
    return std::optional<pid_t>();
  }
  std::string pid(textfmt::TrimSpace(*text));
  if (pid.empty()) return std::optional<pid_t>();
  bool digits =
      pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos && pid[0] != '0';
  if (!digits || std::stoll(pid) > std::numeric_limits<pid_t>::max())
    return Errf("haproxy master pid file {}: invalid pid {}", pidfile, textfmt::Quote(pid));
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

}  // namespace dodive::haproxy
