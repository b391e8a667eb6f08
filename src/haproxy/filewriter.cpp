#include "haproxy/filewriter.h"

#include <unistd.h>

#include "exec/exec.h"
#include "fsutil/fsutil.h"

namespace dodive::haproxy {

Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode) {
  return fsutil::WriteFileAtomic(
      path, content, {.mode = mode, .sync = true, .prepare = [](const std::string& tmp) {
                        if (::geteuid() != 0) {
                          (void)exec::Run({"chgrp", "haproxy", tmp});
                        } else {
                          (void)exec::Run({"chown", "root:haproxy", tmp});
                        }
                      }});
}

}  // namespace dodive::haproxy
