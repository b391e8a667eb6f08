#include "haproxy/filewriter.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fsutil/fsutil.h"

namespace dodive::haproxy {
namespace {

// The group haproxy for the temporary file, as "chgrp haproxy" would set it (or
// "chown root:haproxy" as root), without starting a process for it: a deploy writes several
// files, and each started command cost milliseconds. Failures are ignored, as the commands'
// results were.
void HandToHAProxyGroup(const std::string& tmp) {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  if (getgrnam_r("haproxy", &grp, buf.data(), buf.size(), &found) != 0 || !found) return;
  const uid_t owner = ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
  while (::chown(tmp.c_str(), owner, found->gr_gid) != 0 && errno == EINTR) {
  }
}

}  // namespace

Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  return fsutil::WriteFileAtomic(path, content,
                                 {.mode = mode, .sync = true, .prepare = HandToHAProxyGroup});
}

}  // namespace dodive::haproxy
