#include "haproxy/filewriter.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fsutil/fsutil.h"
#include "haproxy/render.h"

namespace dodive::haproxy {
namespace {

// The group haproxy for the temporary file, as "chgrp haproxy" would set it (or
// "chown root:haproxy" as root), without starting a process for it: a deploy writes several
// files, and each started command cost milliseconds. Failures are ignored, as the commands'
// results were.
std::optional<gid_t> HAProxyGroup() {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  if (getgrnam_r("haproxy", &grp, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

void HandToHAProxyGroup(const std::string& tmp) {
  auto gid = HAProxyGroup();
  if (!gid) return;
  const uid_t owner = ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
  while (::chown(tmp.c_str(), owner, *gid) != 0 && errno == EINTR) {
  }
}

}  // namespace

Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  return fsutil::WriteFileAtomic(path, content,
                                 {.mode = mode, .sync = true, .prepare = HandToHAProxyGroup});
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
