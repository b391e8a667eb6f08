// The atomic writer for every file HAProxy reads beside its configuration (certificate lists,
// ACL files, device CA, CRL, allowlists, server state): readers see either the old or the new
// file, never a partial one, and the file belongs to the group haproxy (the one rule of
// fsutil::ForHAProxy, which the certificate bundles and the restores follow too).
#pragma once

#include <sys/types.h>
#include <string>

#include "base/error.h"

namespace dodive::haproxy {

// Writes `content` to a temporary file ".<base>.<random>.tmp" in the target's directory, syncs
// it to disk, hands the file to the group haproxy (as chgrp haproxy does, or chown root:haproxy
// as root; a failure is ignored), then sets `mode` (until then only the owner reads it) and
// renames it over `path`. On failure the temporary
// file is removed and the old file stays.
Status WriteFileWithPerms(const std::string& path, const std::string& content, mode_t mode);

// Creates `path` afresh (a file already there is removed first, whatever its bits) as a plain
// write without a temporary file: readable by its owner only until the group is haproxy's, then
// `mode`, all before its first byte is written. On disk before it returns when `sync`. On
// failure nothing is left at `path`.
Status WriteFileFreshWithPerms(const std::string& path, const std::string& content, mode_t mode,
                               bool sync);

// Whether `path` is a regular file holding exactly `content`, with `mode` and (where the group
// haproxy exists) that group: what WriteFileWithPerms would leave there.
bool HoldsWithPerms(const std::string& path, const std::string& content, mode_t mode);

}  // namespace dodive::haproxy
