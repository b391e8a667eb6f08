#include "haproxy/devicecert_files.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

#include "fsutil/fsutil.h"
#include "haproxy/filewriter.h"
#include "haproxy/layout.h"
#include "haproxy/render.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

std::string KeepName(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  return fmt::format("{}/.{}.{:016x}.keep", dir, p.filename().string(), rng());
}

// A copy with the same content, group and mode, for file systems without hard links: put back,
// it is read by HAProxy as the file was (through the group haproxy).
bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  struct stat st;
  if (::stat(from.c_str(), &st) == 0) {
    (void)::lchown(to.c_str(), static_cast<uid_t>(-1), st.st_gid);
    ::chmod(to.c_str(), st.st_mode & 07777);
  }
  return true;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// Makes a rename or removal in the folder of `path` durable.
void SyncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Whether a stored device serial may go into `file`; one that may not is named in the log.
bool SerialAdmitted(const std::string& serial, std::string_view file) {
  if (deviceca::IsSerialHex(serial)) return true;
  log::Warn("Seriennummer {} eines Geräts wird nicht in die {} übernommen: keine Hex-Zahl",
            textfmt::QuoteStart(serial, 48), file);
  return false;
}

}  // namespace

fileSnapshot snapshotFile(const std::string& path) {
  fileSnapshot s;
  s.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;  // nothing to keep: restore removes
  s.existed = true;
  s.keep = KeepName(path);
  if (::link(path.c_str(), s.keep.c_str()) != 0 && !CopyFile(path, s.keep)) {
    // Unable to keep the previous file: restoring would lose it, so say so now.
    log::Warn("rollback: cannot keep {}: {}", path, std::strerror(errno));
    s.keep.clear();
  }
  return s;
}

Status fileSnapshot::restore() const {
  if (existed) {
    if (keep.empty()) return Errf("restore {}: no kept copy", path);
    if (::rename(keep.c_str(), path.c_str()) != 0)
      return Errf("restore {}: rename {}: {}", path, keep, std::strerror(errno));
    // A file that was never replaced is still the kept copy's own inode, and rename(2) between
    // two links of one file leaves both in place.
    ::unlink(keep.c_str());
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errf("remove {}: {}", path, std::strerror(errno));
  return Ok();
}

void fileSnapshot::discard() const {
  if (!keep.empty()) ::unlink(keep.c_str());
}

rollbackSet::~rollbackSet() {
  commit();
}

void rollbackSet::add(const std::string& path) {
  snaps_.push_back(snapshotFile(path));
  writeMarker();
}

void rollbackSet::add(const std::vector<std::string>& paths) {
  for (const auto& path : paths) snaps_.push_back(snapshotFile(path));
  writeMarker();
}

// One line per snapshot: the path, a tab and the kept previous file (empty: there was none).
void rollbackSet::writeMarker() {
  if (marker_.empty()) return;
  std::string text = "# deploy under way: the previous files\n";
  for (const auto& s : snaps_) {
    // A file that existed but could not be kept is not named: restoring cannot bring it back
    // and removing it would lose it.
    if (s.existed && s.keep.empty()) continue;
    text += s.path + "\t" + s.keep + "\n";
  }
  if (auto st = fsutil::WriteFileAtomic(marker_, text, {.mode = 0600, .sync = true}); !st) {
    log::Warn("deploy marker {}: {}", marker_, st.error().message);
  }
  SyncDir(marker_);
}

void rollbackSet::dropMarker() {
  if (marker_.empty()) return;
  if (::unlink(marker_.c_str()) == 0) SyncDir(marker_);
}

std::vector<fileSnapshot> rollbackSet::release() {
  if (!marker_.empty()) ::unlink(marker_.c_str());
  return std::exchange(snaps_, {});
}

std::vector<fileSnapshot> rollbackSet::releaseKeepingMarker() {
  marker_.clear();
  return std::exchange(snaps_, {});
}

void discardKept(const std::string& marker, std::vector<fileSnapshot>& kept) {
  if (kept.empty()) return;
  if (!marker.empty()) SyncDir(marker);
  for (const auto& s : kept) s.discard();
  kept.clear();
}

void rollbackSet::restore(const RestoreFailed& failed) {
  for (auto it = snaps_.rbegin(); it != snaps_.rend(); ++it) {
    if (auto s = it->restore(); !s) {
      if (!failed || !failed(*it, s.error())) log::Warn("rollback: {}", s.error().message);
      it->discard();
    }
  }
  snaps_.clear();
  dropMarker();
}

void rollbackSet::commit() {
  // The marker goes first: a kept copy without marker is only a leftover, while a marker
  // without its kept copies could not be undone.
  dropMarker();
  for (const auto& s : snaps_) s.discard();
  snaps_.clear();
}

Result<int> RecoverDeploy(const std::string& marker, const std::string& config_path) {
  int restored = 0;
  std::ifstream in(marker);
  if (in) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t tab = line.find('\t');
      if (tab == std::string::npos || tab == 0) continue;
      entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    in.close();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const auto& [path, keep] = *it;
      if (keep.empty()) {
        if (::unlink(path.c_str()) == 0)
          restored++;
        else if (errno != ENOENT)
          return Errf("remove {}: {}", path, std::strerror(errno));
        continue;
      }
      struct stat st;
      if (::stat(keep.c_str(), &st) != 0) continue;  // already put back by an earlier start
      if (::rename(keep.c_str(), path.c_str()) != 0) {
        return Errf("restore {}: {}", path, std::strerror(errno));
      }
      restored++;
    }
    SyncDir(config_path);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      return Errf("remove {}: {}", marker, std::strerror(errno));
    }
    SyncDir(marker);
  }

  const Layout l = CurrentLayout();
  for (const auto& path :
       {config_path + ".new", l.crt_list + ".new", l.crt_list_devicecerts + ".new"}) {
    ::unlink(path.c_str());
  }
  std::set<std::string> dirs;
  for (const auto& path : {config_path, l.crt_list, l.crt_list_devicecerts, l.device_ca_pem,
                           l.device_ca_crl, l.acl_banned, l.server_state_file}) {
    dirs.insert(std::filesystem::path(path).parent_path().string());
  }
  dirs.insert(l.devicecerts_dir);
  // Certificate bundles staged for HAProxy's check (they hold private keys).
  dirs.insert(l.certs_dir);
  // The archive of previous configurations, written while HAProxy loads.
  dirs.insert((std::filesystem::path(config_path).parent_path() / "backups").string());
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    for (const auto& pattern : {"/.*.tmp", "/.*.keep"}) {
      for (const auto& path : Glob(dir + pattern)) ::unlink(path.c_str());
    }
  }
  return restored;
}

Status publishDeviceCA(rollbackSet& rb) {
  auto ca = deviceca::Ensure(deviceca::DefaultDir());
  if (!ca) return Wrapped(ca.error(), "Geräte-CA");
  const std::string path = CurrentLayout().device_ca_pem;
  rb.add(path);
  if (auto s = WriteFileWithPerms(path, ca->CertPEM(), 0644); !s) {
    return Wrapped(s.error(), "CA veröffentlichen");
  }
  return Ok();
}

Status publishDeviceCRL(const std::vector<deviceca::Revocation>& revocations, rollbackSet& rb) {
  auto ca = deviceca::Load(deviceca::DefaultDir());
  if (!ca) return Wrapped(ca.error(), "Geräte-CA lesen");
  // A stored serial that is none (an old or restored database) names no certificate this CA
  // issued, and would stop every deploy.
  std::vector<deviceca::Revocation> listed;
  listed.reserve(revocations.size());
  for (const auto& r : revocations) {
    if (SerialAdmitted(r.Serial, "Sperrliste")) listed.push_back(r);
  }
  auto crl = ca->CRL(listed);
  if (!crl) return std::unexpected(crl.error());
  const std::string path = CurrentLayout().device_ca_crl;
  rb.add(path);
  if (auto s = WriteFileWithPerms(path, *crl, 0644); !s) {
    return Wrapped(s.error(), "Sperrliste schreiben");
  }
  return Ok();
}

std::string allowlistText(const CertGate& gate, bool name_refused) {
  std::vector<std::string> serials;
  serials.reserve(gate.Serials.size());
  for (const auto& serial : gate.Serials) {
    bool admitted =
        name_refused ? SerialAdmitted(serial, "Freigabeliste") : deviceca::IsSerialHex(serial);
    if (admitted) serials.push_back(serial);
  }
  return JoinLines(serials);
}

Status publishDeviceAllowlists(rollbackSet& rb, const CertGateSet& gates) {
  if (!gates.Active()) return Ok();
  const std::string dir = CurrentLayout().devicecerts_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("Verzeichnis {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0750);
  for (int64_t id : gates.Order) {
    const CertGate& g = gates.Gates.at(id);
    rb.add(g.ACLPath);
    if (auto s = WriteFileWithPerms(g.ACLPath, allowlistText(g, true), 0640); !s) {
      return Errf("Freigabeliste {}: {}", g.ACLPath, s.error().message);
    }
  }
  return Ok();
}

std::vector<std::string> staleDeviceCertFiles(const std::vector<store::ProxyHost>& hosts,
                                              const std::string& socket_dir,
                                              const CertGateSet& gates) {
  const Layout l = CurrentLayout();
  std::vector<std::string> stale;
  std::vector<std::string> keep = gates.GatePaths();
  std::set<std::string> wanted(keep.begin(), keep.end());
  for (auto& path : Glob(l.devicecerts_dir + "/*.serials")) {
    if (!wanted.count(path)) stale.push_back(std::move(path));
  }
  if (AnyDeviceCertAccess(hosts)) return stale;
  for (const auto& path : {l.crt_list_devicecerts, l.device_ca_pem, l.device_ca_crl}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) stale.push_back(path);
  }
  if (socket_dir.empty()) return stale;
  for (auto& path : Glob(socket_dir + "/zerv-tls-*.sock")) stale.push_back(std::move(path));
  return stale;
}

void pruneDeviceCertFiles(const std::vector<std::string>& stale) {
  for (const auto& path : stale) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Warn("remove stale device-certificate file {}: {}", path, std::strerror(errno));
    }
  }
}

}  // namespace dodive::haproxy
