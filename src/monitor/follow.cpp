#include "monitor/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dodive::monitor {

using namespace std::chrono_literals;

std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return "";
}

FollowEnd followFile(const std::string& path, const safe::StopSignal& stop,
                     std::chrono::milliseconds readTick, std::chrono::milliseconds checkTick,
                     const FollowHooks& hooks) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string err = std::strerror(errno);
    bool again = hooks.openFailed ? hooks.openFailed(path, err) : !stop.WaitFor(30s);
    return again ? FollowEnd::Reopen : FollowEnd::Stopped;
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return FollowEnd::Reopen;
  off_t pos = ::lseek(fd, 0, SEEK_END);
  if (pos < 0) return FollowEnd::Reopen;
  if (hooks.opened) hooks.opened(path);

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
          if (fragment.size() + part.size() > kMaxLogLine) {
            fragment.clear();
            skipping = true;
          } else {
            fragment.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping && hooks.line) hooks.line(fragment);
        fragment.clear();
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
    }
  };

  auto nextRead = std::chrono::steady_clock::now() + readTick;
  auto nextCheck = std::chrono::steady_clock::now() + checkTick;
  for (;;) {
    auto due = std::min(nextRead, nextCheck);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    if (stop.WaitFor(std::max(wait, 0ms))) return FollowEnd::Stopped;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextRead) {
      drain();
      nextRead = now + readTick;
    }
    if (now >= nextCheck) {
      nextCheck = now + checkTick;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          drain();  // what was written before the rename or removal is still ours
          return FollowEnd::Reopen;
        }
        continue;
      }
      if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
        drain();
        return FollowEnd::Reopen;
      }
      if (st.st_size < pos) {  // truncated in place: from the start again
        if (hooks.truncated) hooks.truncated();
        pos = ::lseek(fd, 0, SEEK_SET);
        if (pos < 0) return FollowEnd::Reopen;
        fragment.clear();
        skipping = false;
      }
    }
  }
}

}  // namespace dodive::monitor
