#include "cmd/dodive/service_account.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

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

// Copies what a pipe holds now to `to`, control characters (a terminal's escape sequences)
// shown as "?"; false at its end.
bool Relay(int from, int to) {
  std::array<char, 65536> buf;
  ssize_t n = ::read(from, buf.data(), buf.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  for (ssize_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) buf[static_cast<size_t>(i)] = '?';
  }
  fsutil::WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n)));
  return true;
}

// In the child: the account's identity and nothing of root's, then the work.
[[noreturn]] void BecomeAndRun(const ServiceAccount& a, std::string_view what, int out, int err,
                               const std::function<int()>& body) {
  int say = err;  // where a failure to start is told
  auto die = [&](const std::string& why) {
    std::string line = fmt::format("{}: als {} nicht gestartet: {}\n", what, a.user, why);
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
  if (::setgroups(0, nullptr) != 0) die("setgroups: " + Errno());
  if (::setgid(a.gid) != 0) die("setgid: " + Errno());
  if (::setuid(a.uid) != 0) die("setuid: " + Errno());
  if (::getuid() != a.uid || ::geteuid() != a.uid || ::getgid() != a.gid || ::getegid() != a.gid ||
      ::getgroups(0, nullptr) != 0 || ::setuid(0) == 0) {
    die("die Rechte von root sind nicht abgelegt");
  }
  // Work that is under way finishes even when nobody reads its output any more.
  ::signal(SIGPIPE, SIG_IGN);
  int code = body();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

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

Result<std::optional<ServiceAccount>> OfflineAccount() {
  if (::geteuid() != 0) return std::nullopt;
  return ConfiguredAccount(paths::Get().service_config);
}

int RunAsAccount(const ServiceAccount& a, std::string_view what, const std::function<int()>& body) {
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
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!Relay(fds[i].fd, to[i])) {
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
  std::cerr << what << ": als " << a.user << " beendet durch Signal "
            << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n";
  return 1;
}

}  // namespace dodive::app
