/*
 * Follows one log file by polling it on two timers, one for reading and one for checking whether
 * the path still names the open file. Each read goes through a LineSplitter, which keeps an
 * unfinished line for the next read and passes complete ones to the hooks. The loop ends with
 * Stopped on the stop signal, or with Reopen when the file was replaced or cannot be used, so that
 * the caller can choose a file again.
 */
#include "monitor/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dodive::monitor {

using namespace std::chrono_literals;

// The order of the candidates is their priority.
std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return "";
}

// The views in the batch point into the chunk or into completed_, so neither may change before the
// call at the end.
void LineSplitter::Feed(std::string_view chunk, const Lines& lines) {
  batch_.clear();
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    if (nl == std::string_view::npos) {
      if (!skipping_) {
        // Once the limit is passed the stored start is dropped too, and skipping_ carries over to
        // later reads until a newline comes.
        if (fragment_.size() + part.size() > kMaxLogLine) {
          fragment_.clear();
          skipping_ = true;
        } else {
          fragment_.append(part);
        }
      }
      break;
    }
    if (skipping_) {
      skipping_ = false;  // the end of the over-long line: dropped with it
    } else if (fragment_.empty()) {
      if (part.size() <= kMaxLogLine) batch_.push_back(part);
    } else {
      if (fragment_.size() + part.size() <= kMaxLogLine) {
        // Only the first line of a read can complete a fragment: one buffer is enough.
        fragment_.append(part);
        // The swap keeps the text in place for the view while fragment_ is free for the next
        // unfinished line. It then holds the previous completed line, hence the clear below.
        completed_.swap(fragment_);
        batch_.push_back(completed_);
      }
      fragment_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  if (!batch_.empty()) lines(batch_);
}

void LineSplitter::Reset() {
  fragment_.clear();
  skipping_ = false;
}

FollowEnd followFile(const std::string& path, const safe::StopSignal& stop,
                     std::chrono::milliseconds readTick, std::chrono::milliseconds checkTick,
                     const FollowHooks& hooks) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string err = std::strerror(errno);
    // Without a hook, waits 30 seconds before asking for another try, unless the stop signal comes
    // first.
    bool again = hooks.openFailed ? hooks.openFailed(path, err) : !stop.WaitFor(30s);
    return again ? FollowEnd::Reopen : FollowEnd::Stopped;
  }
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  struct stat opened {};
  // Device and inode of the open file, compared later with what the path names.
  if (::fstat(fd, &opened) != 0) return FollowEnd::Reopen;
  off_t pos = ::lseek(fd, 0, SEEK_END);
  if (pos < 0) return FollowEnd::Reopen;
  if (hooks.opened) hooks.opened(path);

  LineSplitter splitter;
  const LineSplitter::Lines hand = [&hooks](std::span<const std::string_view> lines) {
    if (hooks.lines) {
      hooks.lines(lines);
    } else if (hooks.line) {
      for (std::string_view l : lines) hooks.line(l);
    }
  };
  std::vector<char> buf(64 * 1024);
  // Reads to the current end of the file, handing every complete line on.
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return;  // the end, or a read error: as the end
      pos += n;
      splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), hand);
    }
  };

  auto nextRead = std::chrono::steady_clock::now() + readTick;
  auto nextCheck = std::chrono::steady_clock::now() + checkTick;
  for (;;) {
    auto due = std::min(nextRead, nextCheck);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        due - std::chrono::steady_clock::now());
    // A due time already past gives a negative wait, which is raised to zero.
    if (stop.WaitFor(std::max(wait, 0ms))) return FollowEnd::Stopped;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextRead) {
      drain();
      nextRead = now + readTick;
    }
    if (now >= nextCheck) {
      // Set before the status call, so that a failure leading to continue also waits for the next
      // tick.
      nextCheck = now + checkTick;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          drain();  // what was written before the rename or removal is still ours
          return FollowEnd::Reopen;
        }
        continue;
      }
      // The path now names another file. The descriptor still reads the old one, so its remaining
      // lines are handed on first.
      if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
        drain();
        return FollowEnd::Reopen;
      }
      if (st.st_size < pos) {  // truncated in place: from the start again
        if (hooks.truncated) hooks.truncated();
        pos = ::lseek(fd, 0, SEEK_SET);
        if (pos < 0) return FollowEnd::Reopen;
        // Otherwise the start of a line from the old content would be joined to the first new
        // line.
        splitter.Reset();
      }
    }
  }
}

}  // namespace dodive::monitor
