#include "haproxy/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

#include "haproxy/socket.h"

namespace dodive::haproxy {

namespace {

struct Process {
  int pid = 0;
  int parent = 0;
  bool haproxy = false;  // its name is "haproxy"
};

// Every process in view with its parent and whether it is named "haproxy" (/proc/<pid>/stat:
// "pid (name) state ppid ..."; the name may hold blanks and parentheses, so the last ")" ends
// it).
std::optional<std::vector<Process>> Processes() {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<Process> out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    int fd = ::openat(::dirfd(d), (std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<size_t>(n));
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    Process p;
    std::from_chars(stat.data(), stat.data() + open, p.pid);
    p.haproxy = stat.substr(open + 1, close - open - 1) == "haproxy";
    // ") S 1234 ...": the state, then the parent.
    std::string_view rest = stat.substr(close + 1);
    if (rest.size() < 4) continue;
    rest.remove_prefix(3);
    std::from_chars(rest.data(), rest.data() + rest.size(), p.parent);
    if (p.pid > 0) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

const Process* Find(const std::vector<Process>& ps, int pid) {
  auto it = std::find_if(ps.begin(), ps.end(), [pid](const Process& p) { return p.pid == pid; });
  return it == ps.end() ? nullptr : &*it;
}

std::vector<int> WorkersOf(const std::vector<Process>& ps, int master) {
  std::vector<int> out;
  for (const auto& p : ps)
    if (p.haproxy && p.parent == master) out.push_back(p.pid);
  return out;
}

}  // namespace

std::optional<std::vector<int>> WorkerWatch::Pids() {
  auto ps = Processes();
  if (!ps) return std::nullopt;
  std::lock_guard l(mu_);
  // The master kept from an earlier look, while it is still an HAProxy master.
  if (master_ != 0) {
    const Process* m = Find(*ps, master_);
    std::vector<int> workers = WorkersOf(*ps, master_);
    if (m && m->haproxy && !workers.empty()) return workers;
    master_ = 0;
  }
  SocketTimeouts t;
  t.dial = std::chrono::milliseconds(500);
  t.oneshot = std::chrono::seconds(1);
  auto info = SendCommand(socket_path_, "show info", t);
  const int64_t serving = info ? parseInfo(*info).Pid : 0;
  if (const Process* w = serving > 0 ? Find(*ps, static_cast<int>(serving)) : nullptr) {
    const Process* m = Find(*ps, w->parent);
    if (!m || !m->haproxy) return std::vector<int>{w->pid};  // no master: a daemon of its own
    master_ = m->pid;
    return WorkersOf(*ps, master_);
  }
  // The socket did not tell: any master's workers may be the ones it belongs to.
  std::vector<int> out;
  for (const auto& p : *ps) {
    const Process* parent = p.haproxy ? Find(*ps, p.parent) : nullptr;
    if (parent && parent->haproxy) out.push_back(p.pid);
  }
  return out;
}

}  // namespace dodive::haproxy
