// File helpers of the store: the database, its copies and the key file are private to the
// service user (mode 0600, directory 0700).
#pragma once

#include <string>

#include "base/error.h"

namespace dodive::store {

// Copies one file; the target is created or truncated with mode 0600 (also when it existed
// with wider bits), written and closed. A link at either name is not followed. Any failure is
// returned.
Status copyFile(const std::string& source, const std::string& target);

// Creates an empty file with mode 0600 when none exists, or narrows an existing one to 0600 on
// its descriptor; a link at the name is refused (kind fsutil::kErrLink), never followed.
Status EnsurePrivateFile(const std::string& path);

// Forces a file's data to disk.
Status SyncFile(const std::string& path);

// Narrows the mode of the database directory to 0700; a shared directory (sticky, as /tmp,
// or owned by another user) is left alone.
Status EnsurePrivateDir(const std::string& dir);

// Renames, then syncs the directory so that the new name survives a crash.
Status RenameDurable(const std::string& from, const std::string& to);

// Removes the "-wal" and "-shm" companions of a database path, ignoring failures.
void RemoveWalShm(const std::string& path);

// The local time stamp of companion file names (YYYYMMDD-HHMMSS).
std::string LocalStampNow();

}  // namespace dodive::store
