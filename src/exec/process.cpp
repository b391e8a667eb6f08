/*
 * Starts commands that outlive the call and makes sure a started child is waited for. Both start
 * functions first make a Reaper, whose thread blocks on a promise, then call Spawn, and then give
 * the child to that thread with Hand. The watched variant reads the child's output through a pipe
 * during the grace period and hands over only a child it has not collected itself. One side alone
 * waits for a pid: the watcher or the reaper thread.
 */
#include "exec/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/thread.h"

extern char** environ;

namespace dodive::exec {

bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  // One bit of the three is enough: mode 0644 gives false and 0744 true, whether or not the bit
  // applies to this process.
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool UnitFileExists(const std::string& name, const std::string& root) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  for (const char* dir : {"/etc/systemd/system/", "/run/systemd/system/", "/lib/systemd/system/",
                          "/usr/lib/systemd/system/"}) {
    struct stat st {};
    if (::stat((root + dir + name).c_str(), &st) == 0) return true;
  }
  return false;
}

namespace {

// A thread that drains a child's output and reaps it once it is handed the child. It is made
// before the child is started, so that a thread the system cannot make leaves nothing started
// and nobody unreaped.
class Reaper {
 public:
  static Result<Reaper> Make() {
    Reaper r;
    auto handed = r.child_->get_future();
    auto t = StartThread([handed = std::move(handed)]() mutable {
      // Blocks until Hand or the destructor sets the value; a pid of -1 means there is nothing to
      // reap.
      auto [pid, fd] = handed.get();
      if (pid > 0) Reap(pid, fd);
    });
    if (!t) return std::unexpected(t.error());
    t->detach();
    return r;
  }
  Reaper(Reaper&&) = default;
  ~Reaper() {
    // A moved-from Reaper has a null child_ and does nothing here. The one still owning an unset
    // promise must release the thread, or get() would throw broken_promise in it.
    if (child_ && !handed_) child_->set_value({-1, -1});
  }
  // Drains `fd` (may be -1) until EOF, then reaps `pid`.
  void Hand(pid_t pid, int fd) {
    // Works once per Reaper: a second set_value on the promise throws.
    handed_ = true;
    child_->set_value({pid, fd});
  }

 private:
  Reaper() : child_(std::make_shared<std::promise<std::pair<pid_t, int>>>()) {}
  static void Reap(pid_t pid, int fd) {
    if (fd >= 0) {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      ::close(fd);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  std::shared_ptr<std::promise<std::pair<pid_t, int>>> child_;
  bool handed_ = false;
};

// Spawns the launcher with argv; the child's output goes to `out_fd` (-1: the null device).
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return Errf("start: leere Befehlszeile");
  std::string launcher;
  if (auto p = LookPath("setsid"))
    launcher = *p;
  else if (auto q = LookPath("nohup"))
    launcher = *q;
  else
    return Errf("start {}: weder setsid noch nohup gefunden", argv[0]);
  // Only the command's own name is resolved: {"sudo", "systemctl"} becomes the launcher, the
  // resolved sudo, then "systemctl" as given.
  std::vector<std::string> full{launcher};
  full.insert(full.end(), argv.begin(), argv.end());
  // The command itself is resolved like every other run (tests redirect sudo and systemctl).
  full[1] = Resolve(full[1]);
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // dup2 clears close-on-exec on the copies, so the child keeps 1 and 2 while the pipe's
    // original descriptors close at exec.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, launcher.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Errf("start {}: {}", argv[0], std::strerror(rc));
  return pid;
}

}  // namespace

Status StartDetached(const std::vector<std::string>& argv) {
  auto reaper = Reaper::Make();
  if (!reaper) return Wrapped(reaper.error(), "start " + (argv.empty() ? "" : argv[0]));
  auto pid = Spawn(argv, -1);
  if (!pid) return std::unexpected(pid.error());
  reaper->Hand(*pid, -1);
  return Ok();
}

Result<std::optional<Output>> StartDetachedWatched(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds grace) {
  auto reaper = Reaper::Make();
  if (!reaper) return Wrapped(reaper.error(), "start " + (argv.empty() ? "" : argv[0]));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return Errf("start {}: pipe: {}", argv.empty() ? "" : argv[0], std::strerror(errno));
  // The parent's write end is closed straight after the spawn, whether it worked or not; while it
  // stayed open, the read end could not reach EOF.
  auto pid = Spawn(argv, p[1]);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return std::unexpected(pid.error());
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + grace;
  bool eof = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // EOF only says that the output was closed, not that the child has exited, so its status is
    // polled without blocking, at most 20 ms apart.
    if (eof) {
      int st = 0;
      pid_t r = ::waitpid(*pid, &st, WNOHANG);
      // The child is reaped at this point, so it is not handed over; the Reaper's destructor ends
      // the idle thread.
      if (r == *pid) {
        ::close(p[0]);
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (code == 0) return std::optional<Output>{};
        Output o;
        o.exit_code = code;
        o.out = std::move(out);
        return std::optional<Output>(std::move(o));
      }
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
      continue;
    }
    pollfd pfd{p[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(p[0], buf, sizeof(buf));
      if (got > 0) {
        // The size is tested before appending, so `out` can pass 64 KiB by less than one 4096-byte
        // read. Later output is still read, so the child does not block on a full pipe.
        if (out.size() < (64 << 10)) out.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        eof = true;
      }
    }
  }
  // After EOF only the pid is handed over and the pipe is closed here; otherwise the reaper thread
  // takes over the descriptor and closes it.
  reaper->Hand(*pid, eof ? -1 : p[0]);
  if (eof) ::close(p[0]);
  return std::optional<Output>{};
}

}  // namespace dodive::exec
