#include "cmd/dodive/service_account.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fsutil/fsutil.h"
#include "paths/paths.h"

namespace dodive::app {
namespace {

constexpr size_t kMaxConfigBytes = 65536;

std::string Errno() {
  return std::strerror(errno);
}

// The child the termination signals go to while it runs.
volatile sig_atomic_t g_child = 0;

void PassOn(int sig) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

// What the child writes, made plain text for root's terminal: every control character (C0
// but the line break and the tab, DEL, and C1 whether as a raw byte or encoded in UTF-8 as
// C2 80..9F) and every byte that is not part of valid UTF-8 is shown as "?". A sequence cut by a
// read is held until its next byte comes.
class PlainText {
 public:
  std::string Feed(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
      auto c = static_cast<unsigned char>(ch);
      if (need_ > 0) {
        if (Continues(c)) {
          held_.push_back(ch);
          if (--need_ == 0) {
            // U+0080..U+009F: the C1 controls (a CSI among them) in their UTF-8 form.
            bool c1 = static_cast<unsigned char>(held_[0]) == 0xC2 &&
                      static_cast<unsigned char>(held_[1]) < 0xA0;
            out += c1 ? std::string("?") : held_;
            held_.clear();
          }
          continue;
        }
        out += '?';  // a sequence broken off
        held_.clear();
        need_ = 0;
      }
      if (c < 0x80) {
        out += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f ? '?' : ch;
      } else if (c >= 0xC2 && c <= 0xF4) {
        need_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        held_.assign(1, ch);
      } else {
        out += '?';
      }
    }
    return out;
  }
  // The end of the output: a sequence left incomplete.
  std::string Finish() {
    std::string out = need_ > 0 ? "?" : "";
    held_.clear();
    need_ = 0;
    return out;
  }

 private:
  // Whether `c` may follow the bytes held (the second byte of some leads is narrower, so that no
  // overlong form and no surrogate passes).
  bool Continues(unsigned char c) const {
    if ((c & 0xC0) != 0x80) return false;
    if (held_.size() != 1) return true;
    switch (static_cast<unsigned char>(held_[0])) {
      case 0xE0:
        return c >= 0xA0;
      case 0xED:
        return c < 0xA0;
      case 0xF0:
        return c >= 0x90;
      case 0xF4:
        return c < 0x90;
      default:
        return true;
    }
  }
  std::string held_;
  int need_ = 0;
};

// The child's output passed on to root's terminal, both streams together; past it the rest is
// read and dropped, so that the child never waits on a full pipe.
constexpr size_t kMaxRelayedBytes = 1 << 20;

struct RelayState {
  PlainText text[2];
  size_t passed = 0;
  bool cut = false;
};

// Passes `text` on to `to` within the bound.
void PassOnBounded(RelayState& rs, int to, std::string text) {
  if (rs.cut) return;
  if (rs.passed + text.size() > kMaxRelayedBytes) {
    text.resize(kMaxRelayedBytes - rs.passed);
    rs.cut = true;
  }
  rs.passed += text.size();
  fsutil::WriteAll(to, text);
  if (rs.cut)
    fsutil::WriteAll(
        2, fmt::format("\n… weitere Ausgabe ausgelassen (mehr als {} Bytes)\n", kMaxRelayedBytes));
}

// Copies what pipe `i` holds now to `to` as plain text; false at its end.
bool Relay(RelayState& rs, size_t i, int from, int to) {
  std::array<char, 65536> buf;
  ssize_t n = ::read(from, buf.data(), buf.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) {
    PassOnBounded(rs, to, rs.text[i].Finish());
    return false;
  }
  PassOnBounded(rs, to, rs.text[i].Feed(std::string_view(buf.data(), static_cast<size_t>(n))));
  return true;
}

// In the child: the account's identity and nothing of root's (no account: this process's own),
// then the work.
[[noreturn]] void BecomeAndRun(const ServiceAccount* a, std::string_view what, int out, int err,
                               const std::function<int()>& body) {
  int say = err;  // where a failure to start is told
  auto die = [&](const std::string& why) {
    std::string line = a ? fmt::format("{}: als {} nicht gestartet: {}\n", what, a->user, why)
                         : fmt::format("{}: nicht gestartet: {}\n", what, why);
    fsutil::WriteAll(say, line);
    ::_exit(1);
  };
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(Errno());
  say = 2;
  if (out > 2) ::close(out);
  if (err > 2) ::close(err);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0) die("/dev/null: " + Errno());
  if (null > 2) ::close(null);
  // A session of its own: no controlling terminal, none of the caller's signals from it.
  if (::setsid() < 0) die("setsid: " + Errno());
  if (a) {
    // Not root's working folder (which the account may not enter, and whose relative names
    // would be resolved as the account): everything the child opens by name starts at "/".
    if (::chdir("/") != 0) die("chdir /: " + Errno());
    if (::setgroups(0, nullptr) != 0) die("setgroups: " + Errno());
    if (::setgid(a->gid) != 0) die("setgid: " + Errno());
    if (::setuid(a->uid) != 0) die("setuid: " + Errno());
    if (::getuid() != a->uid || ::geteuid() != a->uid || ::getgid() != a->gid ||
        ::getegid() != a->gid || ::getgroups(0, nullptr) != 0 || ::setuid(0) == 0) {
      die("die Rechte von root sind nicht abgelegt");
    }
  }
  // Work that is under way finishes even when nobody reads its output any more.
  ::signal(SIGPIPE, SIG_IGN);
  int code = body();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// Runs `body` in a child (as `a`, or as this process when null) and passes its output on.
int RunRelayed(const ServiceAccount* a, std::string_view what, const std::function<int()>& body);

}  // namespace

Result<std::optional<ServiceAccount>> ConfiguredAccount(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Errf("{} nicht lesbar: {}", path, Errno());
  }
  struct stat st {};
  std::string text;
  bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
             (st.st_mode & 022) == 0 && static_cast<size_t>(st.st_size) <= kMaxConfigBytes;
  if (own) {
    text.resize(kMaxConfigBytes + 1);
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!own || text.size() > kMaxConfigBytes)
    return Errf("{} ist keine Datei von root (nur für root schreibbar) — abgebrochen", path);
  auto j = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  if (j.is_discarded()) return Errf("{} ist kein gültiges JSON", path);
  if (!j.is_object()) return Errf("{} ist kein JSON-Objekt", path);
  std::string user = "root", group_name;
  for (auto [key, into] : {std::pair{"user", &user}, std::pair{"group", &group_name}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return Errf("{}: {} ist kein Text", path, key);
    *into = j[key].get<std::string>();
  }
  const passwd* pw = user.empty() ? nullptr : ::getpwnam(user.c_str());
  const struct group* gr = group_name.empty() || !pw ? nullptr : ::getgrnam(group_name.c_str());
  if (!pw || (!group_name.empty() && !gr))
    return Errf("{}: Benutzer \"{}\" oder Gruppe \"{}\" gibt es nicht", path, user, group_name);
  if (pw->pw_uid == 0) return std::nullopt;
  return ServiceAccount{user, pw->pw_uid, gr ? gr->gr_gid : pw->pw_gid};
}

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string JoinPath(const std::vector<std::pair<std::string, int>>& at) {
  std::string out;
  for (const auto& [name, fd] : at) out += "/" + name;
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> PathForRoot(const std::string& path, RootPathUse use) {
  if (::geteuid() != 0) return path;
  if (path.empty()) return Err("kein Pfad angegeben");
  const std::string refused = " — abgebrochen, nichts geändert";
  std::string full = path;
  if (path[0] != '/') {
    std::array<char, 4096> cwd{};
    if (!::getcwd(cwd.data(), cwd.size())) return Errf("{}: getcwd: {}", path, Errno());
    full = std::string(cwd.data()) + "/" + path;
  }
  // The folders walked so far, each held open (name, descriptor); "/" is the start.
  int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return Errf("/: {}", Errno());
  std::vector<std::pair<std::string, int>> at;
  auto here = [&] { return at.empty() ? top : at.back().second; };
  struct Close {
    int& top;
    std::vector<std::pair<std::string, int>>& at;
    ~Close() {
      for (auto& e : at) ::close(e.second);
      ::close(top);
    }
  } close_all{top, at};
  // A folder others may write: a name in it could be swapped under root's hands.
  auto check_folder = [&](const struct stat& st, const std::string& where) -> Status {
    if (st.st_uid != 0 || ((st.st_mode & 022) != 0 && !(st.st_mode & S_ISVTX)))
      return Errf("{}: der Ordner {} gehört nicht root oder ist auch für andere schreibbar{}", path,
                  where, refused);
    return Ok();
  };
  {
    struct stat st {};
    if (::fstat(top, &st) != 0) return Errf("/: {}", Errno());
    DODIVE_TRY(check_folder(st, "/"));
  }
  std::vector<std::string> rest = SplitPath(full);
  std::reverse(rest.begin(), rest.end());  // the next name last
  if (rest.empty()) return Errf("{}: keine Datei{}", path, refused);
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (!at.empty()) {
        ::close(at.back().second);
        at.pop_back();
      }
      continue;
    }
    const bool last = rest.empty();
    if (last && use == RootPathUse::kOut) return JoinPath(at) + (at.empty() ? "" : "/") + name;
    int fd = ::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    std::string where = JoinPath(at) + (at.empty() ? "" : "/") + name;
    if (fd < 0) return Errf("{}: {}: {}", path, where, Errno());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      std::string msg = Errno();
      ::close(fd);
      return Errf("{}: {}", path, msg);
    }
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      ssize_t n = ::readlinkat(fd, "", target.data(), target.size() - 1);
      ::close(fd);
      if (st.st_uid != 0) return Errf("{}: der Link {} gehört nicht root{}", path, where, refused);
      if (n <= 0 || ++links > 40)
        return Errf("{}: der Link {} führt nirgends hin{}", path, where, refused);
      std::string to(target.data(), static_cast<size_t>(n));
      if (to[0] == '/') {
        for (auto& e : at) ::close(e.second);
        at.clear();
      }
      auto more = SplitPath(to);
      rest.insert(rest.end(), more.rbegin(), more.rend());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = check_folder(st, where); !ok) {
        ::close(fd);
        return std::unexpected(ok.error());
      }
      at.emplace_back(name, fd);
      continue;
    }
    ::close(fd);
    if (!last) return Errf("{}: {} ist kein Ordner{}", path, where, refused);
    if (!S_ISREG(st.st_mode)) return Errf("{}: {} ist keine Datei{}", path, where, refused);
    // A second name of a file that is not root's could be one made of root's own file.
    if (st.st_uid != 0 && st.st_nlink != 1)
      return Errf("{}: {} hat mehrere Namen und gehört nicht root{}", path, where, refused);
    return where;
  }
  return Errf("{}: keine Datei{}", path, refused);
}

Result<std::optional<ServiceAccount>> OfflineAccount() {
  if (::geteuid() != 0) return std::nullopt;
  return ConfiguredAccount(paths::Get().service_config);
}

int RunAsAccount(const ServiceAccount& a, std::string_view what, const std::function<int()>& body) {
  return RunRelayed(&a, what, body);
}

int RunWithPlainOutput(std::string_view what, const std::function<int()>& body) {
  return RunRelayed(nullptr, what, body);
}

namespace {

int RunRelayed(const ServiceAccount* a, std::string_view what, const std::function<int()>& body) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    std::cerr << what << ": pipe: " << Errno() << "\n";
    return 1;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    std::cerr << what << ": pipe: " << Errno() << "\n";
    ::close(out[0]);
    ::close(out[1]);
    return 1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::close(err[0]);
    BecomeAndRun(a, what, out[1], err[1], body);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    std::cerr << what << ": fork: " << Errno() << "\n";
    ::close(out[0]);
    ::close(err[0]);
    return 1;
  }
  // A Ctrl-C or a stop reaches the child, which is in a session of its own.
  g_child = pid;
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::array<struct sigaction, kSignals.size()> before{};
  // A signal the caller ignores (nohup's hangup) stays ignored, by both.
  for (size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &before[i]);
    if (before[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &pass, nullptr);
  }

  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  const std::array<int, 2> to{1, 2};
  RelayState relayed;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!Relay(relayed, i, fds[i].fd, to[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before[i], nullptr);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << what << (a ? ": als " + a->user : std::string()) << " beendet durch Signal "
            << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n";
  return 1;
}

}  // namespace

}  // namespace dodive::app
