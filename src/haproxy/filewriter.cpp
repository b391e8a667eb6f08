#include "haproxy/filewriter.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fsutil/fsutil.h"
#include "haproxy/render.h"

namespace dodive::haproxy {
namespace {

// The group haproxy for the files written here, as "chgrp haproxy" would set it (or
// "chown root:haproxy" as root), without starting a process for it: a deploy writes several
// files, and each started command cost milliseconds. Failures are ignored, as the commands'
// results were (a host without the group keeps the writer's own).
std::optional<gid_t> HAProxyGroup() {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  if (getgrnam_r("haproxy", &grp, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

uid_t Owner() {
  return ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
}

}  // namespace

Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary file is created readable by its owner only; the group's bits follow once the
  // group is haproxy's, so no other group ever reads it (HAProxy's configuration carries the
  // administration host's hop secret).
  auto prepare = [mode](const std::string& tmp) {
    if (auto gid = HAProxyGroup()) {
      while (::chown(tmp.c_str(), Owner(), *gid) != 0 && errno == EINTR) {
      }
    }
    (void)::chmod(tmp.c_str(), mode);
  };
  return fsutil::WriteFileAtomic(
      path, content, {.mode = static_cast<mode_t>(mode & 0700), .sync = true, .prepare = prepare});
}

Status WriteFileFreshWithPerms(const std::string& path, const std::string& content, mode_t mode,
                               bool sync) {
  // A file left at `path` (an interrupted deploy's, or one written with wider bits) keeps its
  // bits through O_TRUNC: it goes first, and the new file is created exclusively.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errf("remove {}: {}", path, std::strerror(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  if (auto gid = HAProxyGroup()) {
    while (::fchown(fd, Owner(), *gid) != 0 && errno == EINTR) {
    }
  }
  (void)::fchmod(fd, mode);
  if (!fsutil::WriteAll(fd, content) || (sync && ::fsync(fd) != 0)) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errf("write {}: {}", path, std::strerror(e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Errf("close {}: {}", path, std::strerror(e));
  }
  return Ok();
}

bool HoldsWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 07777) != mode || static_cast<size_t>(st.st_size) != content.size())
    return false;
  if (auto gid = HAProxyGroup(); gid && st.st_gid != *gid) return false;
  auto have = ReadConfig(path);
  return have && *have == content;
}

}  // namespace dodive::haproxy
