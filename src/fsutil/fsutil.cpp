/*
 * Reads, writes and changes the mode of files through descriptors opened without following a link
 * at the last path component. OpenNoFollow does the checking for ReadNoFollow and ChmodNoFollow,
 * which then work on the descriptor it returns. Writing goes through WriteFileStaged, which fills
 * a temporary file and runs the `prepare` hook; WriteFileAtomic adds the rename and the folder
 * sync. ForHAProxy plugs into that hook to change group and mode before the file gets its final
 * name.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace dodive::fsutil {

namespace {

// The text of a refusal because a link stands at `path`.
std::unexpected<Error> LinkRefused(const std::string& path) {
  return Err(fmt::format("{} ist ein symbolischer Link — nicht gefolgt", path), kErrLink);
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path) {
  // O_NOFOLLOW covers the last path component only; links among the parent folders are still
  // followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: a fifo planted at the name must not hold the open; taken off again below.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    struct stat lst {};
    // The second look catches links that open reports with another code, such as EEXIST for
    // O_CREAT with O_EXCL. errno is saved first because lstat may overwrite it.
    if (e == ELOOP || (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
      return LinkRefused(path);
    if (e == ENOENT) return Err(fmt::format("{}: {}", path, std::strerror(e)), kErrMissing);
    return Errf("open {}: {}", path, std::strerror(e));
  }
  struct stat st {};
  // A folder can be opened for reading, so it gets this far and is refused by its type.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(fmt::format("{} ist keine gewöhnliche Datei", path), kErrNotRegular);
  }
  // A caller that asked for O_NONBLOCK itself keeps it.
  if (!(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadNoFollow(const std::string& path, size_t max,
                                 std::optional<mode_t> narrow) {
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  if (narrow) (void)::fchmod(*fd, *narrow);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(*fd);
      return Errf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so an oversized file is given up early instead of being read
    // whole. With `max` 10, a file of 10 bytes passes and one of 11 is refused.
    if (out.size() > max) {
      ::close(*fd);
      return Err(fmt::format("{} ist größer als {} Bytes", path, max), kErrTooLarge);
    }
  }
  ::close(*fd);
  return out;
}

Status ChmodNoFollow(const std::string& path, mode_t mode) {
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  int rc = ::fchmod(*fd, mode);
  int e = errno;
  ::close(*fd);
  if (rc != 0) return Errf("chmod {}: {}", path, std::strerror(e));
  return Ok();
}

bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  // write may take only part of the data: if 4 of 10 bytes go out, the next round starts at offset
  // 4 with 6 left. Empty data makes no call.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// A write the full file system refused is told to the user like every other one (the text of
// kDiskFullText, the kind kErrDiskFull); any other failure names the call and the file.
std::unexpected<Error> writeFailure(int e, std::string_view what, const std::string& file) {
  if (e == ENOSPC || e == EDQUOT) return Err(kDiskFullText, kErrDiskFull);
  return Errf("{} {}: {}", what, file, std::strerror(e));
}

}  // namespace

Result<std::string> WriteFileStaged(const std::string& path, std::string_view data,
                                    const WriteOptions& opts) {
  // Each thread has its own generator, so drawing a name needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";

  std::optional<mode_t> exact;
  struct stat st {};
  // An existing regular file's mode wins over both `mode` and `umask`: st_mode 0100640 & 07777
  // keeps 0640. lstat does not look through a link, so a link's target never lends its mode. With
  // `exact` left empty, open applies the umask.
  if (opts.keep_mode && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    exact = st.st_mode & 07777;
  } else if (!opts.umask) {
    exact = opts.mode;
  }

  std::string tmp;
  int fd = -1;
  // O_EXCL guarantees a newly created file. Only a name already taken is worth another random one,
  // up to 8 tries; other errors end the loop at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{:016x}.tmp", dir, target.filename().string(), rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                exact ? 0600 : opts.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return writeFailure(errno, "open", tmp);
  // An exact mode starts from 0600 and is set here, before any content is written, because open
  // would have filtered it through the umask.
  if (exact) (void)::fchmod(fd, *exact);

  // Takes the cause from errno on entry, so callers that close the descriptor first must put the
  // saved errno back.
  auto fail = [&](const char* what) {
    int e = errno;
    ::unlink(tmp.c_str());
    return writeFailure(e, what, tmp);
  };
  if (!WriteAll(fd, data)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return fail("write");
  }
  if (opts.sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return fail("fsync");
  }
  // close can still report a failed write. The descriptor is not closed again after that.
  if (::close(fd) != 0) return fail("close");
  if (opts.prepare) opts.prepare(tmp);
  return tmp;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  auto tmp = WriteFileStaged(path, data, opts);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return writeFailure(e, "rename", *tmp + " " + path);
  }
  if (opts.sync) return SyncDirOf(path);
  return Ok();
}

Status SyncDirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // fsync needs a descriptor, and a folder can be opened for reading only.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("open {}: {}", dir, std::strerror(errno)), kErrNotDurable);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Err(fmt::format("fsync {}: {}", dir, std::strerror(e)), kErrNotDurable);
  return Ok();
}

Status ChmodDirNoFollow(const std::string& path, mode_t mode) {
  // O_DIRECTORY makes the open fail for anything but a folder, so no type check follows.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return LinkRefused(path);
    return Errf("open {}: {}", path, std::strerror(errno));
  }
  int rc = ::fchmod(fd, mode);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Errf("chmod {}: {}", path, std::strerror(e));
  return Ok();
}

std::optional<gid_t> HAProxyGroup() {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  // A missing group is no error to getgrnam_r: it returns 0 and leaves `found` null, so both are
  // tested.
  if (getgrnam_r("haproxy", &grp, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

void HandToHAProxy(int fd, mode_t mode) {
  // The group changes before the mode, so group bits such as those in 0640 are not granted to the
  // file's previous group.
  if (auto gid = HAProxyGroup()) {
    // An owner of -1 tells fchown to leave the owner as it is.
    const uid_t owner = ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
    while (::fchown(fd, owner, *gid) != 0 && errno == EINTR) {
    }
  }
  (void)::fchmod(fd, mode);
}

WriteOptions ForHAProxy(mode_t mode) {
  WriteOptions o;
  // Only the owner's bits are used at creation: 0640 & 0700 gives 0600. The full mode follows in
  // `prepare`.
  o.mode = static_cast<mode_t>(mode & 0700);
  o.sync = true;
  // `mode` is captured by value because the hook runs after this function has returned.
  o.prepare = [mode](const std::string& tmp) {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    HandToHAProxy(fd, mode);
    ::close(fd);
  };
  return o;
}

}  // namespace dodive::fsutil
