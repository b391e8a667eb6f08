#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "textfmt/textfmt.h"

namespace dodive::log {
namespace {

std::atomic<bool> g_debug{false};
std::atomic<bool> g_stderr{true};

struct Sinks {
  std::mutex mu;
  Sink ring;
  std::vector<std::pair<void*, Sink>> captures;
  // Whether a ring or a capture is attached (written under mu): without one, a line does not
  // take mu at all.
  std::atomic<bool> any{false};
};
Sinks& sinks() {
  static Sinks s;
  return s;
}

// Request-log lines waiting for the writer thread. Never destroyed: the writer may still run
// while the process ends.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool writerWaiting = false;
  // Held while a batch is taken and written, so batches reach standard error in order.
  std::mutex writeMu;
  // The batch being written (under writeMu); swapped with buf, so both keep their memory.
  std::string out;
};
Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

void noteWritten(size_t n);

// Takes what is pending and writes it (under writeMu).
void writePending(Pending& p) {
  std::lock_guard w(p.writeMu);
  p.out.clear();
  {
    std::lock_guard l(p.mu);
    p.out.swap(p.buf);
  }
  if (!p.out.empty()) {
    std::fwrite(p.out.data(), 1, p.out.size(), stderr);
    noteWritten(p.out.size());
  }
  // A burst's buffer is not kept for good.
  if (p.out.capacity() > (4u << 20)) std::string().swap(p.out);
}

// Starts the writer thread unless it runs; false when the system cannot make it now (the
// callers then write themselves, and the next line tries again).
std::atomic<bool> g_writerUp{false};
std::mutex g_writerMu;
bool ensureWriter() {
  if (g_writerUp.load(std::memory_order_acquire)) return true;
  std::lock_guard w(g_writerMu);
  if (g_writerUp.load()) return true;
  auto t = StartThread([] {
    auto& p = pending();
    for (;;) {
      {
        std::unique_lock l(p.mu);
        p.writerWaiting = true;
        p.cv.wait(l, [&] { return !p.buf.empty(); });
        p.writerWaiting = false;
      }
      // Lines of the next 2 ms go out with this one: under load one write and no wake-up
      // per request.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      writePending(p);
    }
  });
  if (!t) return false;
  t->detach();
  std::atexit([] { Flush(); });
  g_writerUp.store(true, std::memory_order_release);
  return true;
}

void toSinks(std::string_view line) {
  auto& s = sinks();
  if (!s.any.load(std::memory_order_acquire)) return;
  std::lock_guard lk(s.mu);
  if (s.ring) s.ring(line);
  for (auto& [_, c] : s.captures) c(line);
}

// The time prefix of the current second (formatted once a second per thread); valid until the
// thread's next call.
std::string_view prefixNow() {
  thread_local textfmt::SecondFormatter prefix("%Y/%m/%d %H:%M:%S ",
                                               textfmt::SecondFormatter::Zone::Local);
  return prefix.Now();
}

void updateAny(Sinks& s) {
  s.any.store(s.ring != nullptr || !s.captures.empty(), std::memory_order_release);
}

// The bound on the log file behind standard error (KeepStderrFileBounded). Never destroyed:
// writers may still run while the process ends.
struct Rotation {
  std::mutex mu;  // held while the file is looked at and rotated; set-up under it too
  std::atomic<bool> on{false};
  std::string path;
  uint64_t maxBytes = 0;
  int keep = 1;
  // Bytes written since the file's size was last looked at (a look costs an fstat).
  std::atomic<uint64_t> sinceCheck{0};
  uint64_t checkEvery = 1;
};
Rotation& rotation() {
  static Rotation* r = new Rotation;
  return *r;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes a line of the logger's own straight to standard error (and the sinks).
void ownLine(const std::string& msg) {
  std::string line = std::string(prefixNow()) + msg + "\n";
  if (g_stderr.load(std::memory_order_relaxed)) std::fwrite(line.data(), 1, line.size(), stderr);
  toSinks(line);
}

// Moves the full file aside and opens a new one in its place (under r.mu); `cur` is the file
// standard error writes to.
void rotateLocked(Rotation& r, const struct stat& cur) {
  const std::string& path = r.path;
  struct stat named {};
  // When the name no longer leads to this file (moved or removed by someone else), only a new
  // file is opened under the name.
  bool ours = ::stat(path.c_str(), &named) == 0 && sameFile(named, cur);
  if (ours) {
    for (int i = r.keep - 1; i >= 1; --i) {
      std::string from = path + "." + std::to_string(i);
      std::string to = path + "." + std::to_string(i + 1);
      ::rename(from.c_str(), to.c_str());
    }
    std::string first = path + ".1";
    if (::rename(path.c_str(), first.c_str()) != 0) {
      int err = errno;
      // It stays bounded all the same.
      if (::ftruncate(STDERR_FILENO, 0) == 0) {
        ownLine(fmt::format("WARN: log: cannot rename {} ({}); emptied it at {} bytes", path,
                            std::strerror(err), cur.st_size));
      }
      return;
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  cur.st_mode & 0666);
  if (fd < 0) {
    int err = errno;
    // Writing goes on into the renamed file: it is put back and emptied.
    if (ours) ::rename((path + ".1").c_str(), path.c_str());
    if (::ftruncate(STDERR_FILENO, 0) == 0) {
      ownLine(fmt::format("WARN: log: cannot open a new {} ({}); emptied it at {} bytes", path,
                          std::strerror(err), cur.st_size));
    }
    return;
  }
  if (ours) {
    ::fchmod(fd, cur.st_mode & 07777);
    if (::geteuid() == 0) (void)::fchown(fd, cur.st_uid, cur.st_gid);
  }
  struct stat out {};
  bool stdoutToo = ::fstat(STDOUT_FILENO, &out) == 0 && sameFile(out, cur);
  std::fflush(stdout);
  ::dup2(fd, STDERR_FILENO);
  if (stdoutToo) ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  if (ours) {
    ownLine(fmt::format("log: {} reached {} bytes; the lines before are in {}.1", path, cur.st_size,
                        path));
  }
}

// Counts what went to standard error and looks at the file's size now and then.
void noteWritten(size_t n) {
  auto& r = rotation();
  if (!r.on.load(std::memory_order_relaxed)) return;
  if (r.sinceCheck.fetch_add(n, std::memory_order_relaxed) + n < r.checkEvery) return;
  std::unique_lock l(r.mu, std::try_to_lock);
  if (!l.owns_lock()) return;  // another writer is at it
  r.sinceCheck.store(0, std::memory_order_relaxed);
  if (!r.on.load()) return;
  struct stat cur {};
  if (::fstat(STDERR_FILENO, &cur) != 0 || !S_ISREG(cur.st_mode)) return;
  if (static_cast<uint64_t>(cur.st_size) < r.maxBytes) return;
  rotateLocked(r, cur);
}

}  // namespace

void Buffered(std::string_view msg) {
  // Built in a buffer of the thread's own: a request line costs no allocation here.
  thread_local std::string line;
  line.assign(prefixNow());
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (g_stderr.load(std::memory_order_relaxed)) {
    const bool writer = ensureWriter();
    auto& p = pending();
    bool wake = false, tooMuch = false;
    {
      std::lock_guard l(p.mu);
      wake = p.writerWaiting && p.buf.empty();
      p.buf.append(line);
      tooMuch = p.buf.size() > (1u << 20);
    }
    if (wake) p.cv.notify_one();
    // A writer that cannot keep up (standard error blocked) slows the requests down instead
    // of letting the buffer grow; without a writer the line goes out here.
    if (tooMuch || !writer) writePending(p);
  }
  toSinks(line);
}

void Flush() {
  writePending(pending());
  std::fflush(stderr);
}

std::string Prefix() {
  return std::string(prefixNow());
}

void Line(std::string_view msg) {
  std::string line(prefixNow());
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (g_stderr.load(std::memory_order_relaxed)) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    noteWritten(line.size());
  }
  toSinks(line);
}

std::string KeepStderrFileBounded(uint64_t maxBytes, int keep) {
  auto& r = rotation();
  std::lock_guard l(r.mu);
  r.on = false;
  if (maxBytes == 0) return {};
  struct stat cur {};
  if (::fstat(STDERR_FILENO, &cur) != 0 || !S_ISREG(cur.st_mode)) return {};
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/fd/2", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  std::string path(buf, static_cast<size_t>(n));
  struct stat named {};
  // A file already removed (the name ends in " (deleted)") or replaced has no name to keep.
  if (::stat(path.c_str(), &named) != 0 || !sameFile(named, cur)) return {};
  r.path = path;
  r.maxBytes = maxBytes;
  r.keep = std::max(1, keep);
  // The file may pass the bound by this much (and by one batch of request lines).
  r.checkEvery = std::clamp<uint64_t>(maxBytes / 16, 1, 256 << 10);
  r.sinceCheck = 0;
  r.on = true;
  return path;
}

void SetDebug(bool on) {
  g_debug.store(on);
}
bool DebugOn() {
  return g_debug.load(std::memory_order_relaxed);
}
void SetStderr(bool on) {
  g_stderr.store(on);
}

void SetRingSink(Sink sink) {
  auto& s = sinks();
  std::lock_guard lk(s.mu);
  s.ring = std::move(sink);
  updateAny(s);
}

struct Capture::State {
  mutable std::mutex mu;
  std::string text;
};

Capture::Capture() : state_(new State) {
  auto& s = sinks();
  std::lock_guard lk(s.mu);
  State* st = state_;
  s.captures.emplace_back(this, [st](std::string_view line) {
    std::lock_guard l(st->mu);
    st->text.append(line);
  });
  updateAny(s);
}

Capture::~Capture() {
  {
    auto& s = sinks();
    std::lock_guard lk(s.mu);
    std::erase_if(s.captures, [this](auto& p) { return p.first == this; });
    updateAny(s);
  }
  delete state_;
}

std::string Capture::Text() const {
  std::lock_guard l(state_->mu);
  return state_->text;
}

bool Capture::Contains(std::string_view needle) const {
  return Text().find(needle) != std::string::npos;
}

}  // namespace dodive::log
