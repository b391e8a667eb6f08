#include "monitor/log_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "monitor/ban_manager.h"
#include "paths/paths.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

LogCollector::LogCollector(ConnTracker* conns, LatencyTracker* latency)
    : LogCollector(conns, latency, Options{}) {}

LogCollector::LogCollector(ConnTracker* conns, LatencyTracker* latency, Options o)
    : conns_(conns), latency_(latency), opt_(std::move(o)) {
  if (opt_.candidates.empty()) {
    const auto& p = paths::Get();
    opt_.candidates = {p.haproxy_log_primary, p.haproxy_log_secondary, p.haproxy_log_syslog};
  }
}

void LogCollector::Start() {
  safe::GoSupervised("log-collector", [this] { run(); });
  safe::GoSupervised("log-collector-housekeep", [this] { housekeep(); });
}

void LogCollector::Stop() {
  stop_.Fire();
}

void LogCollector::HandleLine(std::string_view line) {
  auto r = parseLine(line);
  if (!r) return;
  clock::TimePoint now = clock::Now();
  if (conns_)
    conns_->Record(r->clientIP, r->displayFrontend, r->displayBackend, r->server, r->status, now);
  if (auto* b = bans_.load()) b->Record(r->clientIP, r->displayBackend, r->status, now);
  if (latency_ && r->timers[3] >= 0) {
    latency_->Record(r->backend, r->status, now, r->timers[0], r->timers[1], r->timers[2],
                     r->timers[3], r->timers[4]);
  }
}

void LogCollector::housekeep() {
  while (!stop_.WaitFor(5s)) {
    if (conns_) conns_->Prune();
    if (latency_) latency_->Prune();
  }
}

void LogCollector::run() {
  for (;;) {
    std::string chosen;
    for (const auto& c : opt_.candidates) {
      struct stat st {};
      if (::stat(c.c_str(), &st) == 0) {
        chosen = c;
        break;
      }
    }
    if (chosen.empty()) {
      if (stop_.WaitFor(opt_.idleWait)) return;
      continue;
    }
    if (!tail(chosen)) return;
    if (stop_.WaitFor(opt_.pause)) return;
  }
}

bool LogCollector::tail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warn("log-collector: open {}: {}", path, std::strerror(errno));
    return !stop_.WaitFor(opt_.idleWait);
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return true;
  off_t pos = ::lseek(fd, 0, SEEK_END);
  if (pos < 0) return true;

  std::string fragment;
  bool skipping = false;  // inside a line longer than the limit: dropped up to its newline
  std::vector<char> buf(64 * 1024);
  // Reads to the current end of the file, handing every complete line on.
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return;  // the end, or a read error: as the end
      pos += n;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (!skipping) {
          if (fragment.size() + part.size() > kMaxLine) {
            fragment.clear();
            skipping = true;
          } else {
            fragment.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) HandleLine(fragment);
        fragment.clear();
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
    }
  };

  auto nextRead = std::chrono::steady_clock::now() + opt_.readTick;
  auto nextRotate = std::chrono::steady_clock::now() + opt_.rotateTick;
  for (;;) {
    auto due = std::min(nextRead, nextRotate);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    if (stop_.WaitFor(std::max(wait, 0ms))) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextRead) {
      drain();
      nextRead = now + opt_.readTick;
    }
    if (now >= nextRotate) {
      nextRotate = now + opt_.rotateTick;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          drain();  // what was written before the rename or removal is still ours
          return true;
        }
        continue;
      }
      if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
        drain();
        return true;
      }
      if (st.st_size < pos) {  // truncated in place: from the start again
        pos = ::lseek(fd, 0, SEEK_SET);
        if (pos < 0) return true;
        fragment.clear();
        skipping = false;
      }
    }
  }
}

}  // namespace dodive::monitor
