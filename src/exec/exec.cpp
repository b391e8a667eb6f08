/*
 * Finds programs and runs them as child processes, with input, output, environment and time under
 * control. Run resolves the name through LookPath, prepares everything before the fork, learns
 * over a separate pipe whether the start worked, then moves data with poll until both outputs are
 * closed, and finally reaps the child. Name redirects and the assumed root state are process-wide
 * and guarded by one mutex.
 */
#include "exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace dodive::exec {
namespace {

std::mutex g_mu;
std::map<std::string, std::string> g_redirects;
std::optional<bool> g_assume_root;

// Directories often carry the execute bit too, hence the check for a regular file.
bool IsExecutable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void SetBinary(const std::string& name, const std::string& path) {
  std::lock_guard l(g_mu);
  if (path.empty()) g_redirects.erase(name);
  else g_redirects[name] = path;
}

// A redirect comes first, then a name with a slash is taken as a path, and only then is PATH
// searched. A redirect to something not executable yields nothing instead of falling back to PATH.
std::optional<std::string> LookPath(const std::string& name) {
  {
    std::lock_guard l(g_mu);
    auto it = g_redirects.find(name);
    if (it != g_redirects.end()) {
      if (IsExecutable(it->second)) return it->second;
      return std::nullopt;
    }
  }
  if (name.find('/') != std::string::npos) {
    return IsExecutable(name) ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // With <= an empty last element still counts: "/bin:" gives "/bin" and then the current
  // directory, as an empty PATH element traditionally means.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (IsExecutable(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

std::string Resolve(const std::string& name) {
  auto p = LookPath(name);
  return p ? *p : name;
}

void SetAssumeRoot(std::optional<bool> root) {
  std::lock_guard l(g_mu);
  g_assume_root = root;
}

// With -n sudo fails instead of waiting for a password nobody can type. Without sudo on the system
// the command is returned unchanged.
std::vector<std::string> WithSudo(std::vector<std::string> argv) {
  bool root;
  {
    // The lock ends with this block because LookPath takes the same non-recursive mutex.
    std::lock_guard l(g_mu);
    root = g_assume_root ? *g_assume_root : ::geteuid() == 0;
  }
  if (root || !LookPath("sudo")) return argv;
  argv.insert(argv.begin(), {"sudo", "-n"});
  return argv;
}

Result<Output> Run(const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty()) return Err("exec: empty command");
  std::string bin = Resolve(argv[0]);

  // Environment: inherited, minus unset, plus/replacing opt.env.
  std::vector<std::string> envs;
  // Inherited variables that are unset or replaced are dropped, so no name appears twice. A name
  // in both unset_env and env ends up set, since env is added afterwards.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (auto& u : opt.unset_env) drop = drop || name == u;
    for (auto& [k, _] : opt.env) drop = drop || name == k;
    if (!drop) envs.emplace_back(kv);
  }
  for (auto& [k, v] : opt.env) envs.push_back(k + "=" + v);

  // These arrays only point into argv, bin and envs, which must not change until the exec. They
  // are built before the fork because in a child of a threaded process allocating memory could
  // deadlock.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv[0] = const_cast<char*>(bin.c_str());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // The fourth pipe reports a failed start. Its write end closes by itself on a successful exec.
  int in[2], out[2], err[2], status_pipe[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
      ::pipe2(status_pipe, O_CLOEXEC))
    return Errf("exec {}: pipe: {}", argv[0], std::strerror(errno));

  pid_t pid = ::fork();
  if (pid < 0) return Errf("exec {}: fork: {}", argv[0], std::strerror(errno));
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The program gets these three and nothing else of this process: none of its connections
    // stays open in it (a "haproxy -c" holding a client's socket would pass for HAProxy).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback where close_range fails: each possible descriptor is marked one by one.
      for (long fd = 3, max = ::sysconf(_SC_OPEN_MAX); fd < max; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::setpgid(0, 0);
    // A blocked signal mask and ignored signals survive an exec, so both are reset for the
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(bin.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status_pipe[1]);

  int child_errno = 0;
  // Blocks until the child has started or failed. A successful exec closes the pipe and gives 0
  // bytes; a failed chdir or execve sends its errno.
  ssize_t n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  ::close(status_pipe[0]);
  if (n == sizeof child_errno) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(pid, nullptr, 0);
    return Errf("exec {}: {}", argv[0], std::strerror(child_errno));
  }

  Output res;
  size_t written = 0;
  bool in_open = true;
  // Without input the pipe is closed at once, so the child reads end of file. Otherwise it is
  // non-blocking, because a blocking write could deadlock with a child that is itself waiting for
  // its output to be read.
  if (opt.stdin_data.empty()) {
    ::close(in[1]);
    in_open = false;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool out_open = true, err_open = true, timed_out = false;
  char buf[65536];
  // Runs until both outputs reach end of file, not until the child exits. A timeout of 0 or less
  // means poll waits without limit.
  while (out_open || err_open) {
    pollfd fds[3];
    int nf = 0;
    int io = -1, ie = -1, ii = -1;
    if (out_open) io = nf, fds[nf++] = {out[0], POLLIN, 0};
    if (err_open) ie = nf, fds[nf++] = {err[0], POLLIN, 0};
    if (in_open) ii = nf, fds[nf++] = {in[1], POLLOUT, 0};
    int wait_ms = -1;
    if (opt.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds, nf, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, bool& open, std::string& dst) {
      // A hang-up also leads to a read, since data may remain in the pipe and only a read of 0
      // shows its end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) {
        if (k < 0 && errno == EINTR) return;
        open = false;
        ::close(fd);
        return;
      }
      // Output beyond the cap is read and dropped, so the child does not block on a full pipe.
      // With a cap of 100 and 90 bytes held, a read of 30 keeps 10.
      size_t room = opt.max_output > dst.size() ? opt.max_output - dst.size() : 0;
      dst.append(buf, std::min(room, static_cast<size_t>(k)));
    };
    drain(io, out[0], out_open, res.out);
    drain(ie, err[0], err_open, res.err);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(in[1], opt.stdin_data.data() + written, opt.stdin_data.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // If the child no longer takes input, the rest counts as written and its output is still
      // collected.
      if (k < 0 && errno != EAGAIN && errno != EINTR) written = opt.stdin_data.size();
      if (written >= opt.stdin_data.size()) {
        ::close(in[1]);
        in_open = false;
      }
    }
  }
  if (in_open) ::close(in[1]);
  if (out_open) ::close(out[0]);
  if (err_open) ::close(err[0]);
  // The negative pid reaches the whole process group the child set up for itself, including
  // programs it started.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the caller gets only the error; output collected so far is discarded.
  if (timed_out) {
    return Errf("exec {}: timed out after {}ms", argv[0], opt.timeout.count());
  }
  // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.exit_code = 128 + WTERMSIG(status);
  return res;
}

}  // namespace dodive::exec
