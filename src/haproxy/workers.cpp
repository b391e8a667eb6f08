#include "haproxy/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

#include "haproxy/masterpid.h"
#include "haproxy/socket.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"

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

// Whether the process `pid` runs (it may belong to another user).
bool Runs(int pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Whether /proc hides the processes of other users from this one (mounted "hidepid=1", "2" or
// "4", as hardened hosts do; root sees them all the same).
bool ProcHidesOthers() {
  if (::geteuid() == 0) return false;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "36 25 0:22 / /proc rw,nosuid - proc proc rw,hidepid=invisible"
    std::istringstream f(line);
    std::string id, parent, dev, root, mount;
    if (!(f >> id >> parent >> dev >> root >> mount) || mount != "/proc") continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    if (!(tail >> type >> source >> options) || type != "proc") continue;
    size_t at = options.find("hidepid=");
    if (at == std::string::npos) return false;
    std::string value = options.substr(at + 8, options.find(',', at) - at - 8);
    return value != "0" && value != "off";
  }
  return false;
}

}  // namespace

std::optional<std::vector<int>> WorkerWatch::Pids() {
  auto ps = Processes();
  if (!ps) return std::nullopt;
  // The master kept from an earlier look, while it is still an HAProxy master.
  int kept = 0;
  {
    std::lock_guard l(mu_);
    kept = master_;
  }
  if (kept != 0) {
    const Process* m = Find(*ps, kept);
    std::vector<int> workers = WorkersOf(*ps, kept);
    if (m && m->haproxy && !workers.empty()) return workers;
    std::lock_guard l(mu_);
    if (master_ == kept) master_ = 0;
  }
  // Asked without the lock: the worker may take its time to answer.
  SocketTimeouts t;
  t.dial = std::chrono::milliseconds(500);
  t.oneshot = std::chrono::seconds(1);
  auto info = SendCommand(socket_path_, "show info", t);
  const int64_t serving = info ? parseInfo(*info).Pid : 0;
  if (serving > 0 && serving <= std::numeric_limits<int>::max()) {
    const int pid = static_cast<int>(serving);
    // A worker of a reload since the first look is in a fresh one.
    if (!Find(*ps, pid)) {
      if (auto again = Processes()) ps = std::move(again);
    }
    if (const Process* w = Find(*ps, pid)) {
      const Process* m = Find(*ps, w->parent);
      if (!m || !m->haproxy) return std::vector<int>{w->pid};  // no master: a daemon of its own
      {
        std::lock_guard l(mu_);
        master_ = m->pid;
      }
      return WorkersOf(*ps, m->pid);
    }
    // It runs, but /proc does not show it (it hides other users' processes): neither it nor
    // the other workers of its master can be told.
    if (Runs(pid)) return std::nullopt;
  }
  // The socket did not tell: any master's workers may be the ones it belongs to.
  std::vector<int> out;
  for (const auto& p : *ps) {
    const Process* parent = p.haproxy ? Find(*ps, p.parent) : nullptr;
    if (parent && parent->haproxy) out.push_back(p.pid);
  }
  // Where /proc hides other users' processes the driven HAProxy's may be among the hidden
  // ones (those in view may be another HAProxy's), unless its master is known to be gone.
  if (ProcHidesOthers() && MasterMayRun()) return std::nullopt;
  return out;
}

namespace {

// The keywords that open a section of HAProxy's configuration.
const std::set<std::string, std::less<>> kSections = {
    "global", "defaults",  "frontend",    "backend",   "listen",      "userlist",
    "peers",  "resolvers", "mailers",     "program",   "http-errors", "ring",
    "cache",  "fcgi-app",  "log-forward", "crt-store", "traces",      "acme"};

}  // namespace

std::optional<std::vector<uint32_t>> ConfiguredWorkerUsers(std::string_view config) {
  std::vector<uint32_t> out;
  bool inGlobal = false;
  for (std::string_view raw : textfmt::Lines(config)) {
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword) || keyword.front() == '#') continue;
    // A section's keyword starts it, wherever it stands on its line.
    if (kSections.contains(keyword)) {
      inGlobal = keyword == "global";
      continue;
    }
    if (!inGlobal || (keyword != "user" && keyword != "uid")) continue;
    if (!(words >> value)) return std::nullopt;
    // Quotes, escapes and environment variables are HAProxy's to expand: not told here.
    if (value.find_first_of("\"'\\$") != std::string::npos) return std::nullopt;
    if (keyword == "uid") {
      uint32_t uid = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
      out.push_back(uid);
      continue;
    }
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(value.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
      return std::nullopt;
    out.push_back(found->pw_uid);
  }
  return out;
}

namespace {

// The user ids (real, effective, saved, file system) of the process `pid` where /proc shows it.
std::optional<std::vector<uint32_t>> ProcUids(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream f(line.substr(4));
    std::vector<uint32_t> out;
    uint32_t v = 0;
    while (f >> v) out.push_back(v);
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint32_t>> WorkerWatch::Users() const {
  // The serving worker, and when its load began.
  SocketTimeouts t;
  t.dial = std::chrono::milliseconds(500);
  t.oneshot = std::chrono::seconds(1);
  auto info = SendCommand(socket_path_, "show info", t);
  const HAProxyInfo serving = info ? parseInfo(*info) : HAProxyInfo{};
  // Its master, as its CLI tells: every worker, the leaving ones of a reload included, and the
  // user the master runs as.
  SocketTimeouts mt;
  mt.dial = std::chrono::milliseconds(200);
  mt.oneshot = std::chrono::milliseconds(500);
  auto master = AskMasterCLIs(mt);
  std::vector<int64_t> workers;
  if (master) {
    for (const auto& w : master->status.Workers) workers.push_back(w.Pid);
  }
  if (serving.Pid > 0 && std::find(workers.begin(), workers.end(), serving.Pid) == workers.end())
    workers.push_back(serving.Pid);
  // Where /proc shows every worker, the users they run as.
  std::set<uint32_t> seen;
  bool all_seen = !workers.empty();
  for (int64_t pid : workers) {
    auto uids = ProcUids(pid);
    if (!uids) {
      all_seen = false;
      break;
    }
    seen.insert(uids->begin(), uids->end());
  }
  if (all_seen) return std::vector<uint32_t>(seen.begin(), seen.end());
  // Hidden: the configuration as the serving worker loaded it. A file changed since the load
  // began tells nothing of what runs (its "user" may be one no worker has yet).
  if (serving.Pid <= 0 || serving.StartTimeSec <= 0 || config_path_.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(config_path_.c_str(), &st) != 0 || st.st_mtime > serving.StartTimeSec)
    return std::nullopt;
  std::ifstream in(config_path_);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  struct stat after {};
  if (::stat(config_path_.c_str(), &after) != 0 || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
    return std::nullopt;
  auto users = ConfiguredWorkerUsers(text.str());
  if (!users) return std::nullopt;
  if (!users->empty()) return users;
  // No "user" or "uid" line: the workers run as their master, which the kernel names as the
  // listening end of its CLI.
  if (master && master->uid) return std::vector<uint32_t>{*master->uid};
  return std::nullopt;
}

}  // namespace dodive::haproxy
