// The offline subcommands run by root on a host whose service runs as its own account: the
// account's folders are then the account's to write, and root acts on them only as the account.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dodive::app {

struct ServiceAccount {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account the update tool's root-owned configuration (`path`) names, when that is another
// user than root; nothing when the file is missing or names root. A file that is not root's
// alone (a link, writable by group or others, not a regular file) or does not parse is refused
// with the reason, as is a user or group that does not exist.
Result<std::optional<ServiceAccount>> ConfiguredAccount(const std::string& path);

// Runs `body` in a child process as `a`: its uid and gid, no supplementary groups, a session
// of its own without a terminal, stdin /dev/null; its output is passed on (control characters
// shown as "?") and its exit code returned. Termination signals the caller receives are passed
// on to the child, which takes them as the command itself would have (one the caller ignores
// stays ignored). `what` names the command in the messages of a child that could not start or
// was killed.
int RunAsAccount(const ServiceAccount& a, std::string_view what, const std::function<int()>& body);
// The same without another identity: `body` runs in a child of this process, its output passed
// on by the same rule (plain text, bounded), for work whose output carries names from a file
// that root did not make (an archive's entry names).
int RunWithPlainOutput(std::string_view what, const std::function<int()>& body);

// What root names on the command line for an offline subcommand: an archive to read, or the file
// `--out` makes.
enum class RootPathUse { kArchive, kOut };

// The path root may use for `path` (relative names taken from the working folder): every folder
// on its way, from "/", is root's and writable by nobody else (a sticky folder such as /tmp
// excepted: there others cannot rename root's entries), and every entry on the way is root's.
// A link is followed only where it lies there and is root's itself; the path returned has every
// link resolved. The last name of an archive may be anyone's regular file with one name (or a
// hard link of root's); the last name of `--out` is not looked at (the archive is renamed over
// it). Anything else is refused with the reason in German, before anything changes. While this
// process is not root, `path` is returned as it is.
Result<std::string> PathForRoot(const std::string& path, RootPathUse use);

// The account an offline subcommand must act as (the configuration at paths::Get()): nothing
// while this process is not root or the configuration names root, so that the subcommand runs
// in this process as before.
Result<std::optional<ServiceAccount>> OfflineAccount();

}  // namespace dodive::app
