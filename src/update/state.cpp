/*
 * Reads and writes the small state files in the data directory and probes the host for a source
 * checkout and a usable compiler. Nothing is cached: each call goes back to the disk. The JSON
 * readers never fail but fall back to defaults for a missing file, broken JSON or a value of the
 * wrong type. Writers replace the whole file, except AppendLog, which adds to the log that
 * StartLog begins. The two probes return a result whose error text is meant to be shown to the
 * user.
 */
#include "update/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "exec/exec.h"
#include "exec/process.h"
#include "fsutil/fsutil.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"
#include "update/release.h"

namespace dodive::update {
namespace {

// Also returns def when j is no object, which covers the discarded value that parse gives for
// broken JSON, so callers need no check of their own.
std::string Str(const nlohmann::json& j, const char* key, std::string def) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return def;
}

fsutil::WriteOptions Shared() {
  fsutil::WriteOptions o;
  o.mode = 0644;
  return o;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sorted because readdir promises no order, and FindSourceDir takes the first match. Empty when
// /home cannot be opened.
std::vector<std::string> HomeEntries() {
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/home")) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      out.push_back("/home/" + n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file we may run as the service: owned by root, changeable by root alone (also its
// folder), and outside the home folders and toolchain caches.
bool TrustedBinary(const std::string& path) {
  char buf[4096];
  // Links are resolved first, so that the checks below apply to the file that would really run and
  // not to a link pointing at it.
  if (!::realpath(path.c_str(), buf)) return false;
  std::string real = buf;
  if (real.starts_with("/home/") || real.starts_with("/root/") ||
      real.find("/.cache/") != std::string::npos || real.find("/go/pkg/mod") != std::string::npos)
    return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Root-owned with mode 0755 passes; 0775 is refused for its group write bit.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  // Whoever can write to the folder can replace the file in it, so the folder has to meet the same
  // rule. A file directly below "/" leaves dir empty and is refused.
  std::string dir = real.substr(0, real.rfind('/'));
  struct stat ds {};
  if (dir.empty() || ::stat(dir.c_str(), &ds) != 0) return false;
  return ds.st_uid == 0 && (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string StateFile() {
  return paths::Get().data_dir + "/update-state.json";
}
std::string LogFile() {
  return paths::Get().data_dir + "/last-update.log";
}
std::string AutoConfigFile() {
  return paths::Get().data_dir + "/autoupdate.json";
}
std::string AutoStatusFile() {
  return paths::Get().data_dir + "/autoupdate-status.json";
}

UpdateState ReadUpdateState() {
  UpdateState s;
  if (auto t = fsutil::ReadFile(StateFile())) {
    auto j = nlohmann::json::parse(*t, nullptr, false);
    s.phase = Str(j, "phase", s.phase);
    s.version = Str(j, "version", "");
    s.commit = Str(j, "commit", "");
  }
  // Reached with an empty phase when the file itself holds "phase":"".
  if (s.phase.empty()) s.phase = "idle";
  return s;
}

Status WriteUpdatePhase(std::string_view phase) {
  nlohmann::ordered_json o;
  o["phase"] = phase;
  o["version"] = "";
  o["commit"] = "";
  return fsutil::WriteFileAtomic(StateFile(), o.dump(), Shared());
}

AutoUpdateConfig ReadAutoUpdateConfig() {
  AutoUpdateConfig c;
  auto t = fsutil::ReadFile(AutoConfigFile());
  if (!t) return c;
  auto j = nlohmann::json::parse(*t, nullptr, false);
  if (!j.is_object()) return c;
  // Only a real boolean changes the default; "enabled":"false" as a string is ignored and updates
  // stay on.
  if (j.contains("enabled") && j["enabled"].is_boolean()) c.enabled = j["enabled"];
  c.windowFrom = Str(j, "window_from", "");
  c.windowTo = Str(j, "window_to", "");
  return c;
}

// An end left out reads back as "", so encoding and ReadAutoUpdateConfig agree.
std::string EncodeAutoUpdateConfig(const AutoUpdateConfig& c) {
  nlohmann::ordered_json o;
  o["enabled"] = c.enabled;
  if (!c.windowFrom.empty()) o["window_from"] = c.windowFrom;
  if (!c.windowTo.empty()) o["window_to"] = c.windowTo;
  return o.dump() + "\n";
}

Status WriteAutoUpdateConfig(const AutoUpdateConfig& c) {
  return fsutil::WriteFileAtomic(AutoConfigFile(), EncodeAutoUpdateConfig(c), Shared());
}

AutoUpdateStatus ReadAutoUpdateStatus() {
  AutoUpdateStatus s;
  auto t = fsutil::ReadFile(AutoStatusFile());
  if (!t) return s;
  auto j = nlohmann::json::parse(*t, nullptr, false);
  s.result = Str(j, "result", "");
  s.detail = Str(j, "detail", "");
  s.checkedAt = Str(j, "checked_at", "");
  s.running = Str(j, "running", "");
  s.available = Str(j, "available", "");
  return s;
}

bool ValidHHMM(std::string_view s) {
  if (s.empty()) return true;
  // The length test comes first and makes the fixed indexes below valid. "7:30" fails here,
  // "24:00" only at the hour check, and "23:59" passes.
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h < 24 && m < 60;
}

Result<std::optional<std::string>> ReadLogTail(size_t max) {
  auto fd = fsutil::OpenNoFollow(LogFile(), O_RDONLY);
  if (!fd) {
    if (fd.error().Is(fsutil::kErrMissing)) return std::optional<std::string>{};
    return std::unexpected(fd.error());
  }
  struct stat st {};
  // A failed fstat counts as size 0 and gives an empty text, not an error.
  size_t size = ::fstat(*fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  // With 40000 bytes and a max of 32768 reading starts at 7232, so the tail may begin in the
  // middle of a line.
  size_t from = size > max ? size - max : 0;
  std::string out(size - from, '\0');
  ssize_t n = ::pread(*fd, out.data(), out.size(), static_cast<off_t>(from));
  ::close(*fd);
  // Cut to what was really read: the file may have shrunk since fstat, and a failed read gives an
  // empty text.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::optional<std::string>(std::move(out));
}

Status StartLog(std::string_view line) {
  return fsutil::WriteFileAtomic(LogFile(), std::string(line) + "\n", Shared());
}

Status AppendLog(std::string_view text) {
  // Appended to the file itself, never through a link at its name.
  auto fd = fsutil::OpenNoFollow(LogFile(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  std::string line(text);
  if (!line.empty() && line.back() != '\n') line += "\n";
  bool ok = fsutil::WriteAll(*fd, line);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(*fd);
  return ok ? Ok() : Errf("{}: {}", LogFile(), std::strerror(e));
}

SourceDirResult FindSourceDir(const std::string& dir) {
  std::vector<std::string> cands{dir, "/opt/dodi-ve", "/opt/dodi_ve", "/root/dodi-ve"};
  for (const auto& h : HomeEntries()) {
    cands.push_back(h + "/dodi-ve");
    cands.push_back(h + "/DODI-VE");
  }
  std::vector<std::string> tried;
  for (const auto& c : cands) {
    // An empty dir would otherwise test "/.git" in the root folder.
    if (c.empty()) continue;
    tried.push_back(c);
    struct stat st {};
    // .git only has to exist, because in a linked worktree it is a file; the source path must be a
    // folder.
    if (::stat((c + "/.git").c_str(), &st) == 0 && IsDir(c + "/src/cmd/dodive"))
      return {c, true, ""};
  }
  std::string joined;
  for (size_t i = 0; i < tried.size(); ++i) joined += (i ? ", " : "") + tried[i];
  // The configured repository goes into the message, so the suggested clone command fits this
  // installation.
  RepoRef r = UpdateRepo();
  return {"", false,
          fmt::format("kein DODI-VE Git-Repository gefunden. Geprüfte Pfade: {}\n\nLösung:\n  git "
                      "clone {}/{}.git /opt/dodi-ve\n  und Service neu starten mit --source-dir "
                      "/opt/dodi-ve",
                      joined, r.base, r.slug)};
}

// Picks a compiler, checks that it answers, then looks for CMake; ok is set only when all three
// steps succeed.
ToolchainResult ProbeToolchain() {
  ToolchainResult t;
  std::vector<std::string> cands;
  if (auto p = exec::LookPath("c++")) cands.push_back(*p);
  for (const char* c : {"/usr/bin/c++", "/usr/local/bin/c++", "/usr/bin/g++", "/usr/bin/clang++"})
    cands.push_back(c);
  for (const auto& c : cands) {
    // A hit on the search path that fails TrustedBinary is not final; the fixed locations are
    // tried next.
    if (exec::IsExecutable(c) && TrustedBinary(c)) {
      t.path = c;
      break;
    }
  }
  if (t.path.empty()) {
    t.error =
        "C++-Compiler nicht gefunden (c++ im Suchpfad, /usr/bin, /usr/local/bin). Bitte den "
        "Compiler und CMake aus den Paketquellen installieren (apt install build-essential cmake) "
        "oder den Dienst mit dem Verzeichnis des Compilers vorn im PATH starten "
        "(Environment=PATH=... in der Unit).";
    return t;
  }
  exec::Options o;
  o.timeout = std::chrono::seconds(5);
  auto v = exec::Run({t.path, "--version"}, o);
  if (!v || !v->Ok()) {
    // Cleared so that a path in the result stands for a compiler that answered.
    t.path.clear();
    t.error = "C++-Compiler antwortet nicht: " + (v ? FirstLine(v->Combined()) : v.error().message);
    return t;
  }
  auto cmake = exec::LookPath("cmake");
  // Here path and version stay filled although ok is false, since the compiler itself works.
  if (!cmake || !TrustedBinary(*cmake)) {
    t.error = "CMake nicht gefunden (apt install cmake)";
    t.version = FirstLine(v->out);
    return t;
  }
  t.ok = true;
  t.version = FirstLine(v->out);
  return t;
}

}  // namespace dodive::update
