#include "haproxy/filewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "exec/exec.h"

namespace dodive::haproxy {

namespace {

std::string RandomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

std::string ErrnoText(int e) {
  return std::strerror(e);
}

}  // namespace

Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{}.tmp", dir, target.filename().string(), RandomPart());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Errf("open {}: {}", tmp, ErrnoText(errno));

  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errf("write {}: {}", tmp, ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errf("close {}: {}", tmp, ErrnoText(e));
  }

  (void)::chmod(tmp.c_str(), mode);
  if (::geteuid() != 0) {
    (void)exec::Run({"chgrp", "haproxy", tmp});
  } else {
    (void)exec::Run({"chown", "root:haproxy", tmp});
  }

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errf("rename {} {}: {}", tmp, path, ErrnoText(e));
  }
  return Ok();
}

}  // namespace dodive::haproxy
