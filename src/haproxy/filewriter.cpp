#include "haproxy/filewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fsutil/fsutil.h"
#include "haproxy/render.h"

namespace dodive::haproxy {

Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  return fsutil::WriteFileAtomic(path, content, fsutil::ForHAProxy(mode));
}

Status WriteFileFreshWithPerms(const std::string& path, const std::string& content, mode_t mode,
                               bool sync) {
  // A file left at `path` (an interrupted deploy's, or one written with wider bits) keeps its
  // bits through O_TRUNC: it goes first, and the new file is created exclusively.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errf("remove {}: {}", path, std::strerror(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  fsutil::HandToHAProxy(fd, mode);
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
  if (auto gid = fsutil::HAProxyGroup(); gid && st.st_gid != *gid) return false;
  auto have = ReadConfig(path);
  return have && *have == content;
}

}  // namespace dodive::haproxy
