// Whole-file reads, and file writes that readers never see half done: the content goes to a
// temporary file beside the target, which is renamed over it once complete. None of them follows
// a symbolic link at the file's name: a link planted where one of the service's own files
// belongs is refused when read and replaced (never written through) when written.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dodive::fsutil {

// The kind of a failed folder sync after a rename or removal: the change is in place (readers
// see it) but not known to be on the disk.
inline constexpr const char* kErrNotDurable = "not_durable";

// The kind of a refusal because a symbolic link stands at a file's name.
inline constexpr const char* kErrLink = "link";
// The kind of a failure because nothing stands at a file's name.
inline constexpr const char* kErrMissing = "missing";
// The kind of a refusal because a file holds more than its reader takes.
inline constexpr const char* kErrTooLarge = "too_large";
// The kind of a refusal because what stands at a file's name is no regular file (a fifo, a
// socket, a device, a folder).
inline constexpr const char* kErrNotRegular = "not_regular";

struct WriteOptions {
  // Permission bits of the file, set exactly (the umask does not apply).
  mode_t mode = 0600;
  // An existing target keeps its permission bits; only a new file gets `mode`.
  bool keep_mode = false;
  // `mode` passes through the umask instead of being set exactly.
  bool umask = false;
  // The content reaches the disk (fsync) before the rename, and the rename itself after it
  // (fsync of the folder).
  bool sync = true;
  // Runs on the complete temporary file just before the rename (e.g. to hand it to a group);
  // its outcome is not checked.
  std::function<void(const std::string& tmp)> prepare;
};

// Writes `data` to a temporary file ".<name>.<random>.tmp" in the target's folder and renames
// it over `path`. On failure the temporary file is removed and the old file stays as it was,
// except when only the folder's sync failed (kind kErrNotDurable): the new file is then in
// place but not known to be on the disk.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteOptions& opts = {});

// The first half of WriteFileAtomic: `data` complete (and synced) in a temporary file
// ".<name>.<random>.tmp" beside `path`, prepared; returns its name. The caller renames it over
// `path` or removes it. On failure nothing is left behind.
Result<std::string> WriteFileStaged(const std::string& path, std::string_view data,
                                    const WriteOptions& opts = {});

// Makes a rename or removal in the folder of `path` durable (fsync of the folder); a failure
// is of kind kErrNotDurable.
Status SyncDirOf(const std::string& path);

// The whole content of the file at `path`; nothing when it cannot be opened or read, or when a
// link stands at its name.
std::optional<std::string> ReadFile(const std::string& path);

// Opens the regular file at `path` (`flags` as for open(2), O_NOFOLLOW and O_CLOEXEC added)
// without following a link at its name: refused with kind kErrLink when one stands there,
// kErrMissing when nothing does, kErrNotRegular when it is not a regular file. The open never
// blocks (a fifo planted at the name is refused, not waited on); the type is that of the opened
// descriptor (fstat), so nothing swapped in between the look and the open gets through.
Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0600);

// The whole content of the regular file at `path`, at most `max` bytes (more is refused with
// kind kErrTooLarge), as OpenNoFollow opens it. With `narrow` set, the file's permission bits
// are set to it on the descriptor first (another user's file is read as it is).
Result<std::string> ReadNoFollow(const std::string& path, size_t max,
                                 std::optional<mode_t> narrow = {});

// Sets the permission bits of the regular file at `path` on its descriptor; a link at the name
// is refused (kErrLink), never followed.
Status ChmodNoFollow(const std::string& path, mode_t mode);

// The same for the folder at `path`.
Status ChmodDirNoFollow(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, again after EINTR; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

// ---- files HAProxy reads ----
//
// Every file the service writes for HAProxy to read (the configuration, certificate bundles
// and lists, ACL files, the device CA copy, its revocation list and the allowlists, the server
// state) belongs to the group haproxy, with the mode its writer names: HAProxy run as the user
// haproxy reads it through that group. The rule lives here, in one place, for every writer of
// such a file (the HAProxy integration, the certificate bundles, the restores).

// The id of the group haproxy; nothing where the host has none.
std::optional<gid_t> HAProxyGroup();

// Hands the open file to the group haproxy (as root also to the owner root, as "chown
// root:haproxy" does; a host without the group keeps the writer's own), then sets `mode`.
// Failures are ignored, as the commands' results were.
void HandToHAProxy(int fd, mode_t mode);

// The options of WriteFileAtomic and WriteFileStaged for a file HAProxy reads: the temporary
// file is readable by its owner only until it belongs to the group haproxy, then gets `mode`
// (HAProxy's configuration carries secrets no other group may read); synced.
WriteOptions ForHAProxy(mode_t mode);

}  // namespace dodive::fsutil
