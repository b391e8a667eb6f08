// Runs host commands from an argument list, never through a shell. Binary names can be
// redirected (tests put scripts in place of haproxy, systemctl, sudo ...).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dodive::exec {

struct Options {
  std::string stdin_data;
  // Extra environment entries ("NAME", "value"), added to (or replacing in) the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  std::string cwd;
  // Zero: no limit. On expiry the child is killed (SIGKILL) and the run fails.
  std::chrono::milliseconds timeout{0};
  // Caps each captured stream; further output is read and discarded.
  size_t max_output = 16 << 20;
};

struct Output {
  int exit_code = 0;   // exit status, or 128+signal when killed by a signal
  std::string out;     // standard output
  std::string err;     // standard error
  bool Ok() const { return exit_code == 0; }
  // Standard output followed by standard error, as a combined-output caller expects.
  std::string Combined() const { return out + err; }
};

// Runs argv[0] (resolved through Resolve) with the rest as arguments. Fails only when the
// command cannot be started or runs out of time; a non-zero exit is reported in Output.
Result<Output> Run(const std::vector<std::string>& argv, const Options& opt = {});

// Where a binary name is looked up: a redirect set by SetBinary wins, then PATH.
// Returns the name unchanged when nothing is found (the run then fails to start).
std::string Resolve(const std::string& name);
// The full path of a binary on PATH (after redirects), or nullopt.
std::optional<std::string> LookPath(const std::string& name);
// Redirects a binary name to another path (empty path removes the redirect).
void SetBinary(const std::string& name, const std::string& path);

// Prefixes "sudo -n" when the process is not root and sudo is on the search path.
std::vector<std::string> WithSudo(std::vector<std::string> argv);
// Overrides the root test for WithSudo (tests); nullopt restores the real euid check.
void SetAssumeRoot(std::optional<bool> root);

}  // namespace dodive::exec
