/*
 * Wraps POSIX file calls so that modes are set on an open descriptor and links at the final name
 * are not followed when a file is opened. The helpers share no state and can be called separately;
 * copyFile does not sync, so a durable replacement takes copyFile, SyncFile and RenameDurable in
 * that order.
 */
#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "clock/clock.h"
#include "fsutil/fsutil.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {
// Reads errno, so it has to run before any close or other call that may overwrite it.
std::unexpected<Error> Sys(std::string_view what, const std::string& path) {
  return Errf("{} {}: {}", what, path, std::strerror(errno));
}

// A bare name such as "a.db" has an empty parent path, which open would reject; "." stands for it.
std::string DirOf(const std::string& path) {
  auto d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}
}  // namespace

// On an error the target may remain partly written; the caller has to discard it.
Status copyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Sys("open", source);
  // The mode given here applies only to a newly created file, hence the fchmod that follows for an
  // existing one.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    auto e = Sys("create", target);
    ::close(in);
    return e;
  }
  ::fchmod(out, 0600);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = Sys("read", source);
      ::close(in);
      ::close(out);
      return e;
    }
    if (n == 0) break;
    // A write may take less than asked: of 65536 bytes it may accept 40000, and the next round
    // sends the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        auto e = Sys("write", target);
        ::close(in);
        ::close(out);
        return e;
      }
      off += w;
    }
  }
  ::close(in);
  // Some file systems report a failed write only on close, so the result counts here.
  if (::close(out) != 0) return Sys("close", target);
  return {};
}

// O_EXCL separates creating from finding an existing file. The second open uses O_NONBLOCK so that
// a FIFO at the name cannot hang it.
Status EnsurePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return Sys("create", path);
  // The mode is set on what stands at the name itself: a link there is refused, never followed.
  fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP) return Sys("open", path);
    return Err(fmt::format("{} ist ein symbolischer Link — nicht gefolgt", path), fsutil::kErrLink);
  }
  int rc = ::fchmod(fd, 0600);
  // Saved because close may change errno before Sys reads it.
  int e = errno;
  ::close(fd);
  errno = e;
  if (rc != 0) return Sys("chmod", path);
  return {};
}

Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Sys("open", path);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Sys("fsync", path);
  return {};
}

Status EnsurePrivateDir(const std::string& dir) {
  // Opened without following a link; a folder reached through one is left as it is.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Depending on the flags and the system, a link gives ELOOP or ENOTDIR. A plain file at the name
  // also gives ENOTDIR and passes as success.
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? Status{} : Sys("open", dir);
  struct stat st {};
  Status out;
  if (::fstat(fd, &st) != 0) {
    out = Sys("stat", dir);
  } else if ((st.st_mode & S_ISVTX) || st.st_uid != ::geteuid() || (st.st_mode & 0777) == 0700) {
    // A shared directory (sticky like /tmp, or someone else's) is left as it is.
  } else if (::fchmod(fd, 0700) != 0) {
    out = Sys("chmod", dir);
  }
  ::close(fd);
  return out;
}

Status RenameDurable(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Errf("rename {} {}: {}", from, to, std::strerror(errno));
  }
  int d = ::open(DirOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new name is already in place here, so a failed directory sync is not reported.
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

// SQLite could otherwise apply a leftover log to a different database file placed at this path.
void RemoveWalShm(const std::string& path) {
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

std::string LocalStampNow() {
  return textfmt::FormatLocalStamp(clock::Now());
}

}  // namespace dodive::store
